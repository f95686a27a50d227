#!/usr/bin/env bash
# The desktop program's resident memory with a generated saved-variables file of SIZE_MB MiB
# (default 64) queued, beside the same program with an empty account: the main process's VmRSS
# WAIT seconds (default 25) after start, under xvfb-run and dbus-run-session. The site address
# refuses connections, so the batches stay queued.
#   cmake --build build && bench/desktop_memory.sh [SIZE_MB] [WAIT]
# With --queue, the program starts instead with a queue.json that holds one batch of MILLIONS
# million values (default 5, about 65 MB as the program writes it: within the queue's cap, which
# counts each entry as queue.json holds it), beside an empty queue; both runs are paused, so the
# batch, too big to send, stays queued.
#   bench/desktop_memory.sh --queue [MILLIONS] [WAIT]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/install-deps --bench >&2
if [ "${1:-}" != --inside ]; then
  mode=saved
  if [ "${1:-}" = --queue ]; then
    mode=queue
    shift
    set -- "${1:-5}" "${2:-25}"
  fi
  exec xvfb-run -a dbus-run-session -- "$0" --inside "$mode" "${1:-64}" "${2:-25}"
fi
mode=$2
size=$3
wait_s=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# queue.json as the program writes it, with one batch of $1 million ones.
write_queue() {
  {
    printf '{\n  "batches": {\n    "1700000000-1": {\n      "addon": "VoviredaZazode",\n'
    printf '      "batch": {\n        "loot": [\n'
    yes '          1,' | head -n $(($1 * 1000000 - 1))
    printf '          1\n        ]\n      }\n    }\n  }\n}'
  } >"$2"
}

# Prints the main process's resident KiB after the wait; $2 = 1 puts the generated file in.
measure() {
  local root=$work/$1 saved
  saved=$root/game/_retail_/WTF/Account/BENCH/SavedVariables
  mkdir -p "$root/home" "$root/qn" "$saved" "$root/game/_retail_/Interface/AddOns/VoviredaZazode"
  if [ "$2" = 1 ] && [ "$mode" = saved ]; then
    build/bench/gen_saved_variables "$size" "$saved/VoviredaZazode.lua" "$root/wrapped.lua" >/dev/null
  else
    echo 'VoviredaZazodeDB = { batches = {} }' >"$saved/VoviredaZazode.lua"
  fi
  if [ "$2" = 1 ] && [ "$mode" = queue ]; then
    write_queue "$size" "$root/qn/queue.json"
  fi
  # Paused, so a batch too big to send stays queued rather than going to rejected/.
  local paused=false
  [ "$mode" = queue ] && paused=true
  printf '{"game_dir": "%s", "paused": %s}' "$root/game" "$paused" >"$root/qn/config.json"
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
if [ "$mode" = queue ]; then
  file=$(stat -c %s "$work/full/qn/queue.json")
else
  file=$(stat -c %s "$work/full/game/_retail_/WTF/Account/BENCH/SavedVariables/VoviredaZazode.lua")
fi
python3 - "$empty" "$full" "$file" <<'PY'
import sys
empty, full, file = int(sys.argv[1]) * 1024, int(sys.argv[2]) * 1024, int(sys.argv[3])
print(f"resident without batches {empty / 2**20:7.1f} MiB")
print(f"resident with the file   {full / 2**20:7.1f} MiB")
print(f"growth {(full - empty) / 2**20:.1f} MiB = {(full - empty) / file:.2f} x the file ({file} bytes)")
PY
