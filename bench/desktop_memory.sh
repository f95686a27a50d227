#!/usr/bin/env bash
# The desktop program's resident memory with a generated saved-variables file of SIZE_MB MiB
# (default 64) queued, beside the same program with an empty account: the main process's VmRSS
# WAIT seconds (default 25) after start, under xvfb-run and dbus-run-session. The site address
# refuses connections, so the batches stay queued.
#   cmake --build build && bench/desktop_memory.sh [SIZE_MB] [WAIT]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
if [ "${1:-}" != --inside ]; then
  exec xvfb-run -a dbus-run-session -- "$0" --inside "${1:-64}" "${2:-25}"
fi
size=$2
wait_s=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Prints the main process's resident KiB after the wait; $2 = 1 puts the generated file in.
measure() {
  local root=$work/$1 saved
  saved=$root/game/_retail_/WTF/Account/BENCH/SavedVariables
  mkdir -p "$root/home" "$root/qn" "$saved" "$root/game/_retail_/Interface/AddOns/VoviredaZazode"
  if [ "$2" = 1 ]; then
    build/bench/gen_saved_variables "$size" "$saved/VoviredaZazode.lua" "$root/wrapped.lua" >/dev/null
  else
    echo 'VoviredaZazodeDB = { batches = {} }' >"$saved/VoviredaZazode.lua"
  fi
  printf '{"game_dir": "%s"}' "$root/game" >"$root/qn/config.json"
  HOME=$root/home QN_HOME=$root/qn QN_SITE=http://127.0.0.1:9 NO_AT_BRIDGE=1 build/dedirizer &
  local pid=$!
  sleep "$wait_s"
  local rss
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
  kill "$pid"
  wait "$pid" || true
  echo "$rss"
}

empty=$(measure empty 0)
full=$(measure full 1)
file=$(stat -c %s "$work/full/game/_retail_/WTF/Account/BENCH/SavedVariables/VoviredaZazode.lua")
python3 - "$empty" "$full" "$file" <<'PY'
import sys
empty, full, file = int(sys.argv[1]) * 1024, int(sys.argv[2]) * 1024, int(sys.argv[3])
print(f"resident without batches {empty / 2**20:7.1f} MiB")
print(f"resident with the file   {full / 2**20:7.1f} MiB")
print(f"growth {(full - empty) / 2**20:.1f} MiB = {(full - empty) / file:.2f} x the file ({file} bytes)")
PY
