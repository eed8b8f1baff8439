#!/bin/sh
# Runs a command on a private session bus and display with a gnome-keyring that
# has no unlocked collection: storing a secret asks for a prompt on the display
# that nobody answers. Everything ends with the bus.
set -eu
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run" XDG_CONFIG_HOME="$home/config" HOME="$home"
mkdir -m 0700 -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME"
exec xvfb-run -a dbus-run-session -- sh -c 'gnome-keyring-daemon --start --components=secrets >/dev/null && "$@"' keyring "$@"
