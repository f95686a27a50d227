#!/usr/bin/env bash
# Loads and saves queue.json (parse, pretty write with a two-space indent, temporary file,
# fsync, rename) with build/bench/queue_roundtrip beside the RapidJSON peer doing the same
# work, on two generated queues: `gen_queue 64` and a queue at its 64 MiB cap of batches
# (`gen_queue 130`, about 136 MB as written). Wall time of all four in one hyperfine call,
# peak memory by /usr/bin/time, and the check that both write the same bytes.
#   bench/queue_roundtrip.sh          (build/ must be built first; RUNS=10 by default)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/install-deps --bench >&2
dir=$(mktemp -d "${TMPDIR:-/tmp}/dedirizer-bench-XXXXXX")
trap 'rm -rf "$dir"' EXIT
for size in 64 130; do
  mkdir -p "$dir/q$size"
  QN_HOME=$dir/q$size build/bench/gen_queue $size >/dev/null
  echo "gen_queue $size: $(stat -c %s "$dir/q$size/queue.json") bytes"
  cp "$dir/q$size/queue.json" "$dir/q$size.expected"
done

hyperfine -N --warmup 1 --runs "${RUNS:-10}" --export-json "$dir/times.json" \
  -n "queue_roundtrip 64" "env QN_HOME=$dir/q64 build/bench/queue_roundtrip" \
  -n "rapidjson 64" "env QN_HOME=$dir/q64 build/bench/queue_roundtrip_rapidjson" \
  -n "queue_roundtrip 130" "env QN_HOME=$dir/q130 build/bench/queue_roundtrip" \
  -n "rapidjson 130" "env QN_HOME=$dir/q130 build/bench/queue_roundtrip_rapidjson"

for size in 64 130; do
  cmp -s "$dir/q$size/queue.json" "$dir/q$size.expected" ||
    { echo "gen_queue $size: the bytes written back differ"; exit 1; }
  for program in queue_roundtrip queue_roundtrip_rapidjson; do
    peak=$(QN_HOME=$dir/q$size /usr/bin/time -f %M "build/bench/$program" 2>&1 >/dev/null | tail -1)
    cmp -s "$dir/q$size/queue.json" "$dir/q$size.expected" ||
      { echo "$program $size: the bytes written back differ"; exit 1; }
    echo "$program $size: peak $peak KiB ($(awk -v p="$peak" -v b="$(stat -c %s "$dir/q$size.expected")" \
      'BEGIN { printf "%.2f", p * 1024 / b }') x the file)"
  done
done
python3 - "$dir/times.json" <<'PY'
import json, sys
times = {r["command"]: r["mean"] for r in json.load(open(sys.argv[1]))["results"]}
for size in ("64", "130"):
    ours, peer = times["queue_roundtrip " + size], times["rapidjson " + size]
    print(f"gen_queue {size}: {ours:.3f} s against {peer:.3f} s = {ours / peer:.2f} x the peer")
PY
