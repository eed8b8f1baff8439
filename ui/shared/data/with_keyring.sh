#!/bin/sh
# Runs a command on a private session bus with an unlocked gnome-keyring whose
# files live in a temporary folder; both end with the bus.
set -eu
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run" XDG_CONFIG_HOME="$home/config" HOME="$home"
mkdir -m 0700 -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME"
exec dbus-run-session -- sh -c 'printf x | gnome-keyring-daemon --unlock --components=secrets >/dev/null && "$@"' keyring "$@"
