#!/usr/bin/env bash
# The main job on a simulated machine: an ASIO host streaming over a MADI
# loopback, a WAV file played through a wave device beside it, and a mixer
# client on the DSP mixer engine. $1 is the build folder (default: build); further arguments go to
# the demo (--cards N, --verbose for the host reports in full).
set -euo pipefail
build="${1:-build}"
shift || true
demo="$build/tools/demo/nxk4_demo"
if [[ ! -x "$demo" ]]; then
    echo "demo.sh: $demo is not built; run 'make build' (or cmake --build $build) first" >&2
    exit 1
fi
exec "$demo" "$@"
