#!/bin/sh
# Runs a command on a private session bus and display with a gnome-keyring
# whose default collection holds this program's device id and session and is
# locked: reading them asks for an unlock prompt on the display, which nobody
# answers. With --no-prompter there is no display, so the prompt cannot be
# shown and the keyring dismisses it at once, as when a person cancels it.
# With --empty the collection holds nothing of this program's. Everything ends
# with the bus.
set -eu
run="xvfb-run -a"
store=yes
while :; do
  case "${1:-}" in
    --no-prompter) run=""; unset DISPLAY WAYLAND_DISPLAY ;;
    --empty) store="" ;;
    *) break ;;
  esac
  shift
done
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run" XDG_CONFIG_HOME="$home/config" HOME="$home"
export ORV_KEYRING_STORE="$store"
mkdir -m 0700 -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME"
exec $run dbus-run-session -- sh -c '
  printf x | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  # The daemon claims its bus name after it forks; a call before that would start a second one.
  until gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets | grep -q true; do sleep 0.1; done
  if [ -n "$ORV_KEYRING_STORE" ]; then
    printf stored-id | secret-tool store --label="Orvane VPN: device_id" app orvane-vpn key device_id
    printf "{\"uid\":\"u-1\",\"refresh_token\":\"r\",\"is_anonymous\":false}" |
      secret-tool store --label="Orvane VPN: firebase_session" app orvane-vpn key firebase_session
  fi
  gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
    --method org.freedesktop.Secret.Service.Lock "[objectpath '\''/org/freedesktop/secrets/collection/login'\'']" \
    >/dev/null
  "$@"' keyring "$@"
