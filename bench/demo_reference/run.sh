#!/bin/bash
# The reference for bench/demo_bench: an established CS2 demo reader
# (@laihoe/demoparser2, from the npm registry, installed into a scratch
# folder of the build, never used by Brivo) asked for the same events on the
# same demos, warm, in one process: the fixtures, and the match-length demo
# demo_bench leaves in the scratch folder when run with
# BRIVO_DEMO_BENCH_OUT=<scratch folder>. Prints ms per parse and MB/s.
#   bench/demo_reference/run.sh [scratch folder]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
scratch="${1:-$here/../../build/demo-reference}"
mkdir -p "$scratch"
if [ ! -d "$scratch/node_modules/@laihoe/demoparser2" ]; then
  (cd "$scratch" && npm install --no-audit --no-fund --silent @laihoe/demoparser2@0.42.0 >/dev/null)
fi
fixtures="$here/../../tests/fixtures/cs2"
demos=("$fixtures/14065.dem" "$fixtures/14160.dem" "$fixtures/14090.dem")
[ -f "$scratch/match-64MB.dem" ] && demos+=("$scratch/match-64MB.dem")
NODE_PATH="$scratch/node_modules" node "$here/measure.js" "${demos[@]}"
