
VoviredaZazodeDB = {
	["addon"] = "VoviredaZazode 2.4.1 (Classic beta)",
	["version"] = 7,
	["settings"] = {
		["minimap"] = {
			["hide"] = false,
			["angle"] = -152.5,
		},
	},
	["batches"] = {
		["1733990412-1"] = {
			["realm"] = "Zul'jin",
			["client"] = "1.15.7",
			["build"] = 70512,
			["locale"] = "enUS",
			["started"] = 1733990412,
			["character"] = {
				["name"] = "Thrandïl",
				["realm"] = "Zul'jin",
				["class"] = "HUNTER",
				["race"] = "NightElf",
				["level"] = 14,
				["faction"] = "Alliance",
			},
			["loot"] = {
				{
					["source"] = {
						["type"] = "Creature",
						["id"] = 1765,
						["name"] = "Worg",
					},
					["zone"] = "Silverpine Forest",
					["x"] = 0.4312,
					["y"] = 0.2871,
					["time"] = 1733990530,
					["money"] = 41,
					["items"] = {
						{
							["id"] = 3299,
							["count"] = 1,
							["quality"] = 0,
							["name"] = "Fractured Canine",
						}, -- [1]
					},
				}, -- [1]
				{
					["source"] = {
						["type"] = "GameObject",
						["id"] = 1731,
						["name"] = "Copper Vein",
					},
					["zone"] = "Silverpine Forest",
					["x"] = 0.5105,
					["y"] = 0.3344,
					["time"] = 1733990788,
					["items"] = {
						{
							["id"] = 2770,
							["count"] = 3,
							["quality"] = 1,
						}, -- [1]
					},
				}, -- [2]
			},
			["kills"] = {
				{
					["npc"] = 1765,
					["name"] = "Worg",
					["zone"] = "Silverpine Forest",
					["time"] = 1733990521,
					["groupSize"] = 1,
				}, -- [1]
			},
			["npcs"] = {
				["1765"] = {
					["name"] = "Worg",
					["level"] = 12,
					["reaction"] = -1,
					["positions"] = {
						{
							0.4312, -- [1]
							0.2871, -- [2]
							"Silverpine Forest", -- [3]
						}, -- [1]
					},
				},
			},
		},
		["1733994071-1"] = {
			["realm"] = "Zul'jin",
			["client"] = "1.15.7",
			["build"] = 70512,
			["locale"] = "enUS",
			["started"] = 1733994071,
			["vendors"] = {
				{
					["npc"] = 2140,
					["name"] = "Edwin Harly",
					["items"] = {
						{
							["id"] = 159,
							["price"] = 25,
							["stack"] = 5,
							["available"] = -1,
						}, -- [1]
						{
							["id"] = 4540,
							["price"] = 25,
							["stack"] = 5,
							["available"] = -1,
						}, -- [2]
					},
				}, -- [1]
			},
			["quests"] = {
				{
					["id"] = 421,
					["title"] = "Prove Your Worth",
					["level"] = 12,
					["objectives"] = {
						"Slay 5 Moonrage Whitescalp", -- [1]
					},
				}, -- [1]
			},
			["givers"] = {
				{
					["quest"] = 421,
					["npc"] = 1938,
					["x"] = 0.5323,
					["y"] = 0.1359,
					["zone"] = "Silverpine Forest",
				}, -- [1]
			},
		},
	},
}
VoviredaZazodeCharDB = {
	["seen"] = 3,
}
