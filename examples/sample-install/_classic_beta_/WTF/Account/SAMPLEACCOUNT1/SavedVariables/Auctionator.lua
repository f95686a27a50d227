
AUCTIONATOR_SAVEDVARS = {
	["LIFETIME_AUCTIONS_BOUGHT"] = 3,
}
AUCTIONATOR_PRICE_DATABASE = {
	["__dbversion"] = 6,
	["Zul'jin Alliance"] = {
		["2770"] = "{\"h\":{\"1802\":95,\"1803\":102,\"1805\":99},\"m\":99}",
		["2589"] = {
			["h"] = {
				["1804"] = 48,
				["1805"] = 52,
			},
			["m"] = 52,
		},
		["3299"] = "{\"h\":{\"1805\":4},\"m\":4}",
	},
}
