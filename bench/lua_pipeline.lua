-- The least a scripting pipeline does of the command-line dry run: load the saved variables
-- (each batch built by a function of its own, as bench/gen_saved_variables writes them for
-- LuaJIT), encode every batch as JSON with lua-cjson and gzip the result with lua-zlib at
-- level 6. Prints the batch count, the JSON length and the gzip length.
--
--   luajit bench/lua_pipeline.lua WRAPPED.lua
local cjson = require("cjson")
local zlib = require("zlib")

-- Tables keyed by sparse numbers (item ids) become objects, as the program writes them.
cjson.encode_sparse_array(true)

dofile(arg[1])
local batches = VoviredaZazodeDB.batches

local ids = {}
for id in pairs(batches) do ids[#ids + 1] = id end
table.sort(ids)

local parts = {}
for i, id in ipairs(ids) do parts[i] = cjson.encode(batches[id]) end
local json = "[" .. table.concat(parts, ",") .. "]"
local gz = zlib.deflate(6, 31)(json, "finish")  -- window bits 15 + 16: a gzip member
io.write(#ids, " batches, ", #json, " bytes JSON, ", #gz, " bytes gzipped\n")
