
AUCTIONATOR_CONFIG = {
["price_history_days"] = 21,
}
AUCTIONATOR_PRICE_DATABASE = {
	["Escapes"] = "¢Unul\000lf\ncr\rquote\"back\\£Aa Al€Ah¢D1781\n\r\"\\D1780\\\000\n\reÃ©tÃ©£Aa Al€Ah¡D1781\000€ÿ\000",
}
AUCTIONATOR_POSTING_HISTORY = {
}
