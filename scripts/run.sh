#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job on the built-in defaults:
# the web back end (seeded demo data) and the room server on 127.0.0.1, a short
# headless visit of the demo room, and the lobby `hall`, from which you log in and
# enter a room (the room client `demba` opens). Without a display, PARLA_XVFB=1
# runs the windows on a virtual one (Xvfb). Each run keeps its files in
# run/<web port> (ports: PARLA_WEB_PORT, PARLA_ROOM_PORT); see scripts/main-job.sh.
# Stop with Ctrl+C. Set PARLA_RUN_SECONDS to stop by itself after that many seconds.
# Installs only what building and running need (scripts/packages/build.txt,
# run.txt), so the tests and benchmarks are not built here.
source "$(dirname "$0")/lib.sh"
install_packages build run
# The flags of scripts/test.sh, so that both share one build (test.sh turns the
# tests and benchmarks on again).
configure_build "$ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPARLA_TESTS=OFF -DPARLA_BENCH=OFF \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
exec "$ROOT/scripts/main-job.sh" "$ROOT/build/bin"
