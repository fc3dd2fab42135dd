#!/usr/bin/env bash
# The cluster test at full size: 300 headless clients in 30 rooms over three room
# servers behind HAProxy and two back ends (the test run uses 90); prints the
# time each phase took.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../../.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build}
"$ROOT/tools/cluster/cluster.sh" --bin "$BUILD_DIR/bin" -- \
    python3 "$ROOT/tools/cluster/tests/cluster_e2e.py" --clients 300 --voice-rooms 3
