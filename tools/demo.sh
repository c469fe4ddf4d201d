#!/usr/bin/env bash
# The main job on a simulated machine. The ASIO stream through the card is
# the demo; until the ASIO driver exists there is nothing to stream.
set -euo pipefail
echo "Nixora K4 driver package: the demo (an ASIO stream over a MADI loopback on a"
echo "simulated machine) arrives with the ASIO driver. What exists so far is the"
echo "platform stand-in and the driver's card core; run 'make test' to exercise it."
