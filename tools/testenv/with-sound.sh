#!/usr/bin/env bash
# with-sound.sh COMMAND...: runs COMMAND with sound devices of its own: a
# private PulseAudio daemon (own HOME, XDG_RUNTIME_DIR and .asoundrc, so that
# ALSA's "default" reaches it) with the null sinks named in SOUND_SINKS
# (default "spk micsrc"; the first is the default sink, the monitor of the
# last the default source). Recordings of sink S: parec -d S.monitor.
set -euo pipefail
base=$(mktemp -d)
export HOME=$base/home XDG_RUNTIME_DIR=$base/run XDG_CONFIG_HOME=$base/home/.config
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset PULSE_SERVER
printf 'pcm.!default { type pulse }\nctl.!default { type pulse }\n' >"$HOME/.asoundrc"
read -r -a sinks <<<"${SOUND_SINKS:-spk micsrc}"
loads=()
for s in "${sinks[@]}"; do loads+=("--load=module-null-sink sink_name=$s"); done
pulseaudio --daemonize=yes --exit-idle-time=-1 --disallow-exit -n --use-pid-file=yes \
    --load=module-native-protocol-unix "${loads[@]}" --log-target="file:$XDG_RUNTIME_DIR/pa.log"
cleanup() {
    pulseaudio --kill 2>/dev/null || true
    rm -rf "$base"
}
trap cleanup EXIT
# Stopped by a signal: the daemon goes too (once the command has ended).
trap 'exit 143' INT TERM
for ((i = 0; i < 150; i++)); do
    pactl info >/dev/null 2>&1 && break
    sleep 0.1
done
pactl set-default-sink "${sinks[0]}"
pactl set-default-source "${sinks[-1]}.monitor"
"$@"
