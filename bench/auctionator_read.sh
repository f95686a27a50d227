#!/usr/bin/env bash
# Reads a generated Auctionator.lua of database version 8 (every realm one string of CBOR) and
# the same data as Lua tables (the form before version 7) with build/bench/auctionator_read,
# side by side: wall time by hyperfine, peak memory by /usr/bin/time. Both give the same prices.
#   bench/auctionator_read.sh [SIZE_MB]      (default 13; build/ must be built first)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
size=${1:-13}
dir=$(mktemp -d "${TMPDIR:-/tmp}/dedirizer-bench-XXXXXX")
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/cbor" "$dir/table"
cbor=$dir/cbor/Auctionator.lua
table=$dir/table/Auctionator.lua
build/bench/gen_auctionator "$size" "$cbor" "$table"
echo "CBOR form: $(stat -c %s "$cbor") bytes, $(build/bench/auctionator_read "$cbor")"
echo "table form: $(stat -c %s "$table") bytes, $(build/bench/auctionator_read "$table")"

hyperfine --warmup 1 --runs "${RUNS:-10}" --export-json "$dir/times.json" \
  -n cbor "build/bench/auctionator_read '$cbor'" \
  -n table "build/bench/auctionator_read '$table'"

peak() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }
python3 - "$dir/times.json" "$(stat -c %s "$cbor")" "$(peak build/bench/auctionator_read "$cbor")" \
  "$(peak build/bench/auctionator_read "$table")" <<'PY'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
size = int(sys.argv[2])
peaks = {"cbor": int(sys.argv[3]) * 1024, "table": int(sys.argv[4]) * 1024}
for name in ("cbor", "table"):
    r = results[name]
    print(f"{name:6} {r['mean']:7.3f} s ± {r['stddev']:.3f} wall  {r['user'] + r['system']:7.3f} s cpu"
          f"  peak {peaks[name] / 2**20:7.1f} MiB ({peaks[name] / size:.2f} x the CBOR file)")
print(f"cbor / table: time {results['cbor']['mean'] / results['table']['mean']:.2f},"
      f" peak {peaks['cbor'] / peaks['table']:.2f} (aim: at most 1)")
PY
