-- Data pack shipped with the addon.
VoviredaZazode_Pack = {
	["version"] = "2024.12.09",
	["items"] = 18211,
}
