#!/usr/bin/env bash
# Runs a command with an unlocked gnome-keyring Secret Service on the current D-Bus session,
# so libsecret tests talk to a real keyring. Without a session bus the command runs as is.
set -u
if [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] && command -v gnome-keyring-daemon >/dev/null 2>&1; then
  export XDG_DATA_HOME="${XDG_DATA_HOME:-$(mktemp -d)}"
  # An empty password makes the daemon ask a prompter for a new login keyring, which
  # cannot show without a display; a random one creates it silently.
  eval "$(head -c 18 /dev/urandom | base64 | tr -d '\n' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
  export GNOME_KEYRING_CONTROL
fi
exec "$@"
