
AUCTIONATOR_CONFIG = {
["price_history_days"] = 21,
}
AUCTIONATOR_PRICE_DATABASE = {
	["__dbversion"] = 8,
	["Mal'Ganis"] = "¶E55408§Aa°D1779AlÄAh¢D1779êAÃD1780ÜÄAmêAÃLg:180155:271§Aa°D1781Al°D1781$Ah°D1781àAmPhtext-key¢ah°d1781FamGCold§Aa†AlÄAh°D1700	AmC√©ˇ£Aa†AlÄAh°D1781Gversion",
	["Tichondrius"] = "¢E10034§Aa†Ah¢D1774D1776\nAlÄAmEmixed£Aa†Ah£D1779\000D1780˘A\000D1781$AlÄ",
	["Illidan"] = "Ä",
}
AUCTIONATOR_POSTING_HISTORY = {
}
