#!/bin/bash
# The reference for bench/demo_bench: an established CS2 demo reader
# (@laihoe/demoparser2, from the npm registry, installed into a scratch
# folder of the build, never used by Brivo) asked for the same events on the
# same fixture demos, warm, in one process. Prints MB/s per demo.
#   bench/demo_reference/run.sh [scratch folder]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
scratch="${1:-$here/../../build/demo-reference}"
mkdir -p "$scratch"
if [ ! -d "$scratch/node_modules/@laihoe/demoparser2" ]; then
  (cd "$scratch" && npm install --no-audit --no-fund --silent @laihoe/demoparser2@0.42.0 >/dev/null)
fi
NODE_PATH="$scratch/node_modules" node "$here/measure.js" "$here/../../tests/fixtures/cs2"
