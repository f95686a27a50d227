#!/usr/bin/env bash
# Peak memory of reading an Auctionator.lua whose one CBOR realm holds, beside one plain item,
# content of each hostile shape of build/bench/gen_auctionator_hostile, with
# build/bench/auctionator_read under /usr/bin/time; printed against the file's size.
#   bench/auctionator_memory.sh [SIZE_MB]     (default 40; build/ must be built first)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/install-deps --bench >&2
size=${1:-40}
reader=${READER:-build/bench/auctionator_read}
dir=$(mktemp -d "${TMPDIR:-/tmp}/dedirizer-bench-XXXXXX")
trap 'rm -rf "$dir"' EXIT
printf '%-12s %12s %10s  %s\n' shape "file bytes" "peak" "read"
for shape in empty-maps item-string days unpriced deep priced item-text; do
  file=$dir/$shape/Auctionator.lua
  mkdir -p "$dir/$shape"
  build/bench/gen_auctionator_hostile "$size" "$shape" "$file"
  bytes=$(stat -c %s "$file")
  /usr/bin/time -o "$dir/peak" -f %M "$reader" "$file" >"$dir/out" 2>/dev/null || true
  peak=$(tail -1 "$dir/peak")
  python3 -c 'import sys; b, k = int(sys.argv[1]), int(sys.argv[2]); print(f"{sys.argv[3]:12} {b:12,} {k / 1024:7.1f} MiB ({k * 1024 / b:.2f} x)  {open(sys.argv[4]).read().strip()}")' \
    "$bytes" "$peak" "$shape" "$dir/out"
done
