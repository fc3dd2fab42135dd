#!/usr/bin/env bash
# with-sound.sh COMMAND...: runs COMMAND with sound devices of its own: a
# private PulseAudio daemon (sound-server.sh: own HOME, XDG_RUNTIME_DIR and
# .asoundrc, so that ALSA's "default" reaches it) with the null sinks named in
# SOUND_SINKS (default "spk micsrc"; the first is the default sink, the monitor
# of the last the default source). Recordings of sink S: parec -d S.monitor.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
base=$(mktemp -d)
cleanup() {
    "$here/sound-server.sh" stop "$base" 2>/dev/null || :
    rm -rf "$base"
}
trap cleanup EXIT
# Stopped by a signal: the daemon goes too (once the command has ended).
trap 'exit 143' INT TERM
read -r -a sinks <<<"${SOUND_SINKS:-spk micsrc}"
"$here/sound-server.sh" start "$base" "${sinks[@]}"
export HOME=$base/home XDG_RUNTIME_DIR=$base/run XDG_CONFIG_HOME=$base/home/.config
unset PULSE_SERVER
"$@"
