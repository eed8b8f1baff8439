#!/bin/sh
# Answers the keyring's unlock prompt on this display as a person would: types
# the password given into it, once more while the prompt is still there (a
# prompt shown but not yet taking keys drops them), until it goes away.
set -u
timeout 60 xdotool search --sync --onlyvisible --class gcr-prompter >/dev/null || exit 1
tries=0
while xdotool search --onlyvisible --class gcr-prompter >/dev/null 2>&1; do
  [ "$tries" -lt 100 ] || exit 1
  xdotool search --onlyvisible --class gcr-prompter windowfocus --sync \
    key --clearmodifiers ctrl+a BackSpace type "$1" 2>/dev/null
  xdotool key Return 2>/dev/null
  tries=$((tries + 1))
  sleep 0.3
done
