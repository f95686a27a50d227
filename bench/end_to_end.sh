#!/usr/bin/env bash
# The command-line dry run over one account holding a generated saved-variables file of SIZE_MB
# MiB (default 64), side by side with bench/lua_pipeline.lua (LuaJIT, lua-cjson, lua-zlib) over
# the same data; then the peak memory of both and the scan's own times, the rescan included.
#
#   cmake --build build && bench/end_to_end.sh [SIZE_MB] [RUNS]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/install-deps --bench >&2
size=${1:-64}
runs=${2:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

saved="$work/game/_retail_/WTF/Account/BENCH/SavedVariables"
mkdir -p "$work/home" "$work/qn" "$saved" "$work/game/_retail_/Interface/AddOns/VoviredaZazode"
build/bench/gen_saved_variables "$size" "$saved/VoviredaZazode.lua" "$work/wrapped.lua"
ls -l "$saved/VoviredaZazode.lua" "$work/wrapped.lua"

# A dry run sends nothing; the site address only shows in the report.
export HOME="$work/home" QN_HOME="$work/qn" QN_SITE=http://127.0.0.1:9
program="build/dedirizer --once --game $work/game"
pipeline="luajit bench/lua_pipeline.lua $work/wrapped.lua"
$program | tail -n 2
$pipeline
hyperfine -N --warmup 1 --runs "$runs" -n dedirizer "$program" -n lua_pipeline "$pipeline"
for command in "$program" "$pipeline"; do
  /usr/bin/time -f "%M KiB peak, %e s: ${command%% *}" $command >/dev/null
done
build/bench/scan_saved_variables "$work/game"
