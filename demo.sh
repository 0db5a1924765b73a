#!/usr/bin/env bash
# Installs what is missing, builds the bootstrapper, lays out a sample installation in a scratch
# directory and runs it offline through its wrapper script with the stand-in client. The client's
# first run asks for a forced update (code -5), so the bootstrapper ends with 42 and the wrapper starts
# it again; the second run verifies the installation again and the client ends normally (code 0).
set -euo pipefail
cd "$(dirname "$0")"
source scripts/common.sh

install_missing_packages
ensure_test_locale
# The fixture tool depends on the test tree (the bootstrapper with the test keys and a loopback
# built-in host, so the demo can reach no product host) and the stand-in client: this builds all three.
configure_and_build build "" kestrel_fixture

sample=$(mktemp -d)
build/kestrelexe/kestrel_fixture "$sample"

echo "== running $sample/inst/duduzoziro.sh with HOME=$sample/home and KSTUB_EXIT=-5,0"
set +e
HOME="$sample/home" KSTUB_EXIT=-5,0 "$sample/inst/duduzoziro.sh" 2>&1 | tee "$sample/demo-output.txt"
status=${PIPESTATUS[0]}
set -e

starts=$(grep -c "^Redirecting stderr to " "$sample/demo-output.txt" || true)
echo "== the bootstrapper started $starts times (the client's -5 made it exit with 42 and the wrapper restart it)"
echo "== exit status: $status"
echo "== bootstrap log: $sample/home/.kestrel/kestrel/logs/bootstrap_log.txt"
exit "$status"
