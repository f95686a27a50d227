VoviredaZazodeDB = {
	["addon"] = "VoviredaZazode 1.0",
	["batches"] = {
		["1733000000-1"] = {
			["zone"] = "Elwynn Forest",
			["loot"] = {
				{
					["item"] = 2589,
					["count"] = 3,
				}, -- [1]
			},
		},
	},
}
