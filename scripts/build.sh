#!/usr/bin/env bash
# Installs what is missing and builds everything into build/.
source "$(dirname "$0")/lib.sh"
install_packages
configure_build "$ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
