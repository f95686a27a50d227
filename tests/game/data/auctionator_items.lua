
AUCTIONATOR_CONFIG = {
["price_history_days"] = 21,
}
AUCTIONATOR_PRICE_DATABASE = {
	["__dbversion"] = 7,
	["Mal'Ganis"] = {
		["55408"] = "¤Aa Al€Ah¢D1780<D1781=Am>",
		["table"] = {
			["a"] = {
			},
			["l"] = {
			},
			["h"] = {
				["1781"] = 63,
			},
		},
		["cut"] = "£Aa Al€Ah¡D178",
		["array"] = "‚",
	},
}
AUCTIONATOR_POSTING_HISTORY = {
}
