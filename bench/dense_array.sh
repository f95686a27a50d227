#!/usr/bin/env bash
# The command-line dry run over one account whose saved-variables file of SIZE_MB MiB (default
# 64) holds a single batch of one dense array, {1,1,1,...}: the most values a file of that size
# can hold, and so the most memory its tree can take. Prints the peak memory against the file.
#   cmake --build build && bench/dense_array.sh [SIZE_MB]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/install-deps --bench >&2
size=${1:-64}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
saved="$work/game/_retail_/WTF/Account/BENCH/SavedVariables"
mkdir -p "$work/home" "$work/qn" "$saved" "$work/game/_retail_/Interface/AddOns/VoviredaZazode"
file="$saved/VoviredaZazode.lua"
head='VoviredaZazodeDB = { batches = { ["1700000000-1"] = { loot = {'
tail='} } } }'
{
  printf '%s' "$head"
  head -c $((size * 1048576 - ${#head} - ${#tail})) < <(yes '1,' | tr -d '\n')
  printf '%s' "$tail"
} >"$file"
export HOME="$work/home" QN_HOME="$work/qn" QN_SITE=http://127.0.0.1:9
peak=$(/usr/bin/time -f %M build/dedirizer --once --game "$work/game" 2>&1 >/dev/null | tail -1)
bytes=$(stat -c %s "$file")
echo "file $bytes bytes, peak $peak KiB = $(awk -v p="$peak" -v b="$bytes" 'BEGIN { printf "%.2f", p * 1024 / b }') x the file"
