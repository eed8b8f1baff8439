#!/bin/bash
# The window host under Xvfb and openbox: one window per user and display, a
# second start raises it, the library is found from any working directory.
# Usage: host_test.sh <orvane_vpn> <desktop file>; exits 77 (skipped) without Xvfb.
set -u
prog=$(realpath "$1")
desktop=$(realpath "$2")
for tool in xvfb-run openbox xdotool xprop socat; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool missing"; exit 77; }
done
if [ -z "${ORV_HOST_TEST_INNER:-}" ]; then
  ORV_HOST_TEST_INNER=1 exec xvfb-run -a -s "-screen 0 1280x800x24" "$0" "$@"
fi

fail() { echo "FAIL: $*"; exit 1; }
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
export XDG_RUNTIME_DIR=$work/run XDG_DATA_HOME=$work/data ASAN_OPTIONS=detect_leaks=0
mkdir -m 700 "$XDG_RUNTIME_DIR"
openbox >/dev/null 2>&1 &

# Polls (at most ~20 s) until the command succeeds.
waitFor() {
  for _ in $(seq 1 200); do "$@" && return 0; sleep 0.1; done
  return 1
}
windows() { xdotool search --onlyvisible --name '^Orvane VPN$' 2>/dev/null; }
oneWindow() { [ "$(windows | wc -l)" = 1 ]; }
waitFor pgrep -u "$(id -u)" -x openbox >/dev/null || fail "openbox did not start"

# The desktop file opens no links.
grep -q '^Name=Orvane VPN$' "$desktop" || fail "desktop file has no name"
grep -qi 'x-scheme-handler' "$desktop" && fail "desktop file declares a link handler"

# A copy without its library says so and exits 1.
mkdir "$work/alone" && cp "$prog" "$work/alone/"
(cd / && XDG_RUNTIME_DIR=$work/alone "$work/alone/orvane_vpn" >"$work/alone.log" 2>&1)
[ $? = 1 ] || fail "missing library: exit code not 1"
grep -q "cannot load .*libapp.so" "$work/alone.log" || fail "missing library: no message"

# First start, from another working directory, with one step failing.
(cd "$work" && ORV_FAKE_FAIL_STEPS="vpn restore" "$prog" >"$work/first.log" 2>&1) &
first=$!
waitFor oneWindow || fail "no window titled Orvane VPN"
waitFor grep -q "Route: / -> /consent" "$work/first.log" || fail "the splash did not route"
[ "$(stat -c %a "$XDG_RUNTIME_DIR/orvane-vpn")" = 700 ] || fail "instance folder is not 0700"
win=$(windows)
geometry=$(xdotool getwindowgeometry "$win" | grep Geometry)
[[ $geometry == *"1100x720"* ]] || fail "window size: $geometry"

# The start-up lines in their order; the failing step once.
order=$(grep -oE "Diagnostics: session|Init: step \"vpn restore\" failed|Init: drop alert ok|Splash: services ready|SplashDestination.consent|Route: / -> /consent" "$work/first.log" | tr '\n' '|')
expected='Diagnostics: session|Init: step "vpn restore" failed|Init: drop alert ok|Splash: services ready|SplashDestination.consent|Route: / -> /consent|'
[ "$order" = "$expected" ] || fail "start-up order: $order"

# A client of the instance socket that says nothing blocks no second start
# and is dropped after 2 s.
sock=$(echo "$XDG_RUNTIME_DIR"/orvane-vpn/instance-*.sock)
[ -S "$sock" ] || fail "no instance socket"
idle_start=$(date +%s%N)
(socat -u UNIX-CONNECT:"$sock" STDOUT >/dev/null 2>&1; date +%s%N >"$work/idle.end") &

# A second start exits 0 and leaves one window, raised when it was minimised.
"$prog" >/dev/null 2>&1 || fail "second start: exit code not 0"
oneWindow || fail "second start: not one window"
xdotool windowminimize --sync "$win"
hidden() { xprop -id "$win" _NET_WM_STATE | grep -q _NET_WM_STATE_HIDDEN; }
waitFor hidden || fail "window did not minimise"
(cd / && "$prog" >/dev/null 2>&1) || fail "third start: exit code not 0"
waitFor bash -c "! xprop -id $win _NET_WM_STATE | grep -q _NET_WM_STATE_HIDDEN" || fail "minimised window not restored"
oneWindow || fail "third start: not one window"
kill -0 $first || fail "first instance ended"
waitFor test -s "$work/idle.end" || fail "an idle client of the instance socket was kept"
idle_ms=$((($(cat "$work/idle.end") - idle_start) / 1000000))
[ $idle_ms -ge 1500 ] && [ $idle_ms -le 8000 ] || fail "the idle client was dropped after $idle_ms ms, not about 2 s"

# A lock error other than "held by another" runs without the guard and leaves
# the running instance's socket alone.
cat >"$work/noflock.c" <<'C'
#include <errno.h>
int flock(int fd, int op) { (void)fd; (void)op; errno = ENOLCK; return -1; }
C
cc -shared -fPIC -o "$work/noflock.so" "$work/noflock.c" || fail "cannot build the flock shim"
inode=$(stat -c %i "$sock")
(LD_PRELOAD=$work/noflock.so ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0 exec "$prog" >"$work/nolock.log" 2>&1) &
nolock=$!
waitFor grep -q "Route: - -> /" "$work/nolock.log" || fail "lock error: the program did not start"
grep -q "running without the instance guard" "$work/nolock.log" || fail "lock error: not said"
[ "$(stat -c %i "$sock")" = "$inode" ] || fail "lock error: the running instance's socket was replaced"
kill -TERM $nolock
wait $nolock

# Minimising is going to the background: the log says so (and is flushed).
applog="$XDG_DATA_HOME/Orvane/Orvane VPN/logs/app.log"
waitFor grep -q "Lifecycle: hidden" "$work/first.log" || fail "minimising did not log Lifecycle: hidden"

# Closing the window ends the program with 0.
xdotool windowactivate --sync "$win" key --clearmodifiers alt+F4
waitFor bash -c "! kill -0 $first 2>/dev/null" || fail "closing the window did not end the program"
wait $first
rc=$?
[ $rc = 0 ] || fail "exit code after closing: $rc"
# TERM (logout, shutdown) right after the first route line is a clean quit:
# the lines of the last moment are in the file, and the quit is logged.
(cd "$work" && exec "$prog" >"$work/term.log" 2>&1) &
term=$!
waitFor grep -q "Route: - -> /" "$work/term.log" || fail "TERM run: no route line"
kill -TERM $term
waitFor bash -c "! kill -0 $term 2>/dev/null" || fail "TERM did not end the program"
wait $term
rc=$?
[ $rc = 0 ] || fail "exit code after TERM: $rc"
session=$(grep -o "Diagnostics: session [0-9a-f]*" "$work/term.log" | awk '{print $3}')
[ -n "$session" ] || fail "TERM run: no session id"
grep -q " $session Route: - -> /$" "$applog" || fail "TERM run: the route line is not in app.log"
tail -n 1 "$applog" | grep -q " $session Lifecycle: detached$" || fail "TERM run: app.log does not end with Lifecycle: detached"
echo "PASS"
