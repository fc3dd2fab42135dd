#!/usr/bin/env bash
# A private PulseAudio daemon with null sinks, for tests and trials. Everything it
# and its clients read lives in DIR: DIR/home (HOME, with an .asoundrc that points
# ALSA's "default" at the daemon and a PCM "mon_S" recording the monitor of each
# sink S), DIR/home/.config (XDG_CONFIG_HOME, a client.conf without autospawn) and
# DIR/run (XDG_RUNTIME_DIR: the daemon's socket, pid file and pa.log).
#
#   sound-server.sh prepare DIR [SINK...]              the folders and files only
#   sound-server.sh start DIR [SINK...] [-- MODULE...] prepares, starts the daemon with
#       a null sink per SINK (default "spk micsrc"; the first is the default sink, the
#       monitor of the last the default source) and the further modules ("module-x
#       arg=value"), and waits until it answers
#   sound-server.sh stop DIR                           stops the daemon; DIR stays
#
# Clients reach it with HOME, XDG_RUNTIME_DIR and XDG_CONFIG_HOME as above and
# PULSE_SERVER unset. DIR must exist.
set -euo pipefail

usage() {
    echo "usage: $0 prepare DIR [SINK...] | start DIR [SINK...] [-- MODULE...] | stop DIR" >&2
    exit 2
}

[ $# -ge 2 ] || usage
command=$1
dir=$(cd "$2" && pwd)
shift 2
export HOME=$dir/home XDG_RUNTIME_DIR=$dir/run XDG_CONFIG_HOME=$dir/home/.config
unset PULSE_SERVER

sinks=()
modules=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
    sinks+=("$1")
    shift
done
if [ $# -gt 0 ]; then
    shift
    modules=("$@")
fi
[ ${#sinks[@]} -gt 0 ] || sinks=(spk micsrc)

prepare() {
    mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME/pulse"
    chmod 700 "$XDG_RUNTIME_DIR"
    {
        printf 'pcm.!default { type pulse }\nctl.!default { type pulse }\n'
        for s in "${sinks[@]}"; do
            printf 'pcm.mon_%s { type pulse device %s.monitor }\n' "$s" "$s"
        done
    } >"$HOME/.asoundrc"
    # A client that finds no daemon fails instead of starting one of its own.
    printf 'autospawn = no\n' >"$XDG_CONFIG_HOME/pulse/client.conf"
}

# present KIND FAILURE WHAT NAME...: every NAME is among the daemon's KIND (pactl list
# short KIND); otherwise says "WHAT NAME FAILURE", stops the daemon and fails.
present() {
    local kind=$1 failure=$2 what=$3 listed
    shift 3
    listed=$(pactl list short "$kind" | cut -f2)
    for n in "$@"; do
        if ! grep -qx -- "$n" <<<"$listed"; then
            echo "sound-server: $what $n $failure; its log: $XDG_RUNTIME_DIR/pa.log" >&2
            stop
            return 1
        fi
    done
}

start() {
    prepare
    local loads=() s m i
    for s in "${sinks[@]}"; do loads+=("--load=module-null-sink sink_name=$s"); done
    for m in "${modules[@]}"; do loads+=("--load=$m"); done
    if ! pulseaudio --daemonize=yes --exit-idle-time=-1 --disallow-exit -n --use-pid-file=yes \
        --load=module-native-protocol-unix "${loads[@]}" --log-target="file:$XDG_RUNTIME_DIR/pa.log"; then
        echo "sound-server: pulseaudio did not start; its log: $XDG_RUNTIME_DIR/pa.log" >&2
        return 1
    fi
    for ((i = 0; i < 150; i++)); do
        pactl info >/dev/null 2>&1 && break
        sleep 0.1
    done
    if ! pactl info >/dev/null 2>&1; then
        echo "sound-server: pulseaudio does not answer; its log: $XDG_RUNTIME_DIR/pa.log" >&2
        return 1
    fi
    # The daemon starts even when a module of --load fails: every one must be there.
    local names=()
    for m in "${modules[@]}"; do names+=("${m%% *}"); done
    present modules "did not load" "module" "${names[@]}" || return 1
    present sinks "is missing" "sink" "${sinks[@]}" || return 1
    pactl set-default-sink "${sinks[0]}"
    pactl set-default-source "${sinks[-1]}.monitor"
}

stop() {
    local i
    pulseaudio --kill 2>/dev/null || :
    for ((i = 0; i < 50; i++)); do
        pulseaudio --check 2>/dev/null || return 0
        sleep 0.1
    done
    echo "sound-server: pulseaudio did not stop" >&2
    return 1
}

case $command in
    prepare) prepare ;;
    start) start ;;
    stop) stop ;;
    *) usage ;;
esac
