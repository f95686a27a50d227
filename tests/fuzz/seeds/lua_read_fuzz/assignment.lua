x = 1
VoviredaZazodeDB	= { [[
]], 0X7fffffffffffffff, -0, -0.0 }