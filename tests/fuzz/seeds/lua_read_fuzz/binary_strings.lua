AUCTIONATOR_PRICE_DATABASE = {
	["Rÿ"] = "¡Ai¡Ah¡C100\000\n\r\"\\\255\x80",
	["\ðŸ˜x"] = 1,
}
