#!/usr/bin/env bash
# The main job on a simulated machine. The ASIO stream through the card is
# the demo; it needs the ASIO driver's interface object, which is still to
# come.
set -euo pipefail
echo "Nixora K4 driver package: the demo (an ASIO host streaming over a MADI"
echo "loopback on a simulated machine) arrives with the ASIO driver's interface"
echo "object. What exists so far: the platform stand-in, the kernel driver started"
echo "through the PnP manager with its ASIO kernel device, and the ASIO driver's"
echo "COM server and settings. 'make test' runs all of it; tests/e2e/test_asio_host.cpp"
echo "streams a card through the ASIO kernel device from a user process."
