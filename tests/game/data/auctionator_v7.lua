
AUCTIONATOR_CONFIG = {
["price_history_days"] = 21,
}
AUCTIONATOR_PRICE_DATABASE = {
	["__dbversion"] = 7,
	["Current"] = {
		["20"] = {
			["a"] = {
			},
			["l"] = {
			},
			["h"] = {
				["1781"] = 40,
			},
			["m"] = 41,
		},
		["21"] = {
			["m"] = 42,
		},
	},
	["Mal'Ganis"] = "¡E55408£Aa Al€Ah¡D17812",
	["Silvermoon"] = "€",
	["Outland"] = "\n",
}
AUCTIONATOR_POSTING_HISTORY = {
}
