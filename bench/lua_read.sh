#!/usr/bin/env bash
# Reads a generated saved-variables file with build/bench/lua_read, with Lua 5.4 (dofile) and
# with LuaJIT (the same data, each batch in a function of its own), side by side: wall time by
# hyperfine, peak memory by /usr/bin/time.
#   bench/lua_read.sh [SIZE_MB]      (default 64; build/ must be built first)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/install-deps --bench >&2
size=${1:-64}
dir=$(mktemp -d "${TMPDIR:-/tmp}/dedirizer-bench-XXXXXX")
trap 'rm -rf "$dir"' EXIT
file=$dir/VoviredaZazode.lua
wrapped=$dir/VoviredaZazode_wrapped.lua
build/bench/gen_saved_variables "$size" "$file" "$wrapped"
echo "file: $(stat -c %s "$file") bytes"

hyperfine --warmup 1 --runs "${RUNS:-5}" --export-json "$dir/times.json" \
  -n dedirizer "build/bench/lua_read '$file'" \
  -n lua5.4 "lua5.4 -e 'dofile(\"$file\")'" \
  -n luajit "luajit -e 'dofile(\"$wrapped\")'"

peak() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }
ours=$(peak build/bench/lua_read "$file")
lua=$(peak lua5.4 -e "dofile(\"$file\")")
jit=$(peak luajit -e "dofile(\"$wrapped\")")
python3 - "$dir/times.json" "$(stat -c %s "$file")" "$ours" "$lua" "$jit" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
times = {r["command"]: r["mean"] for r in results}
cpu = {r["command"]: r["user"] + r["system"] for r in results}
size = int(sys.argv[2])
names = ["dedirizer", "lua5.4", "luajit"]
peaks = dict(zip(names, (int(k) * 1024 for k in sys.argv[3:6])))
for name in names:
    print(f"{name:12} {times[name]:7.3f} s wall  {cpu[name]:7.3f} s cpu  peak {peaks[name] / 2**20:7.1f} MiB"
          f" ({peaks[name] / size:.2f} x file)")
print(f"time dedirizer / lua5.4: {times['dedirizer'] / times['lua5.4']:.2f} (target 0.25)")
print(f"time dedirizer / luajit: {times['dedirizer'] / times['luajit']:.2f} (target 0.40)")
PY
