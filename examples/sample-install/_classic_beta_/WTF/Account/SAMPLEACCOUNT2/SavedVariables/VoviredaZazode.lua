
VoviredaZazodeDB = {
	["addon"] = "VoviredaZazode 2.4.1 (Classic beta)",
	["version"] = 7,
	["batches"] = {
		["1734001203-1"] = {
			["realm"] = "Kel'Thuzad",
			["client"] = "1.15.7",
			["build"] = 70512,
			["locale"] = "deDE",
			["started"] = 1734001203,
			["character"] = {
				["name"] = "Brûlefer",
				["realm"] = "Kel'Thuzad",
				["class"] = "WARRIOR",
				["race"] = "Orc",
				["level"] = 31,
				["faction"] = "Horde",
			},
			["auctions"] = {
				{
					2589, -- [1]
					4800, -- [2]
					20, -- [3]
				}, -- [1]
				{
					2592, -- [1]
					13500, -- [2]
					10, -- [3]
				}, -- [2]
			},
			["tooltips"] = {
				["2592"] = {
					"|cffffffffWollstoff|r", -- [1]
					"Handwerkswaren", -- [2]
					"Max. Stapelgröße: 20", -- [3]
				},
			},
			["trainers"] = {
				{
					["npc"] = 3353,
					["skill"] = 26,
					["spells"] = {
						{
							["spell"] = 285,
							["cost"] = 1800,
							["level"] = 30,
						}, -- [1]
					},
				}, -- [1]
			},
		},
		["1734001999-1"] = {
			["realm"] = "Kel'Thuzad",
			["client"] = "1.15.7",
			["build"] = 70512,
			["locale"] = "deDE",
			["started"] = 1734001999,
		},
	},
}
