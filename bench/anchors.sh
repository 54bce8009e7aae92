#!/bin/bash
# kavro qorl beside ffmpeg x11grab + libx264 (ultrafast, zerolatency) on the
# anchors' scripted Xvfb content at 1920x1080 (idle, typing, scroll, video),
# then the ratios against ffmpeg with one thread from the same run, and the
# bytes per scrolling frame with one encoder thread against four.
#
# Run from anywhere: bench/anchors.sh   (about 10 minutes; needs build/kavro)
# Env: ANCHORS_DIR (default ../shared/anchors beside the project),
#      ANCHOR_REPS, ANCHOR_SECONDS, KAVRO_ARGS (passed on to the harness).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
anchors=${ANCHORS_DIR:-$root/../shared/anchors}
out=$root/build/anchors
mkdir -p "$out"
[ -x "$root/build/kavro" ] || { echo "build/kavro is missing: run scripts/build first" >&2; exit 1; }
[ -x "$anchors/run-anchors.sh" ] || { echo "no anchors harness at $anchors (set ANCHORS_DIR)" >&2; exit 1; }

cd "$root"
ANCHOR_PARTS="ffmpeg kavro" ANCHOR_OUT="$out/kavro-vs-ffmpeg.md" "$anchors/run-anchors.sh"
ANCHOR_PARTS=kavro ANCHOR_SCENARIOS=scroll KAVRO_ARGS="${KAVRO_ARGS:-} --encoder-threads 4" \
  ANCHOR_OUT="$out/kavro-scroll-4-threads.md" "$anchors/run-anchors.sh"
python3 "$root/bench/anchor_ratios.py" "$out/kavro-vs-ffmpeg.md" "$out/kavro-scroll-4-threads.md"
