#!/usr/bin/env bash
# Runs a command against a private Secret Service: a session bus of its own (dbus-run-session)
# and gnome-keyring-daemon with an unlocked login keyring, in a temporary HOME with its own XDG
# directories. Every test that starts the real app, or needs the real keyring, goes through it.
#   tests/support/keyring-rig.sh COMMAND [ARGS...]
# Inside, KEYRING_RIG_DIR names the temporary directory (removed afterwards).
set -euo pipefail

if [[ -z "${KEYRING_RIG_INNER:-}" ]]; then
  rig=$(mktemp -d "${TMPDIR:-/tmp}/corvane-keyring-XXXXXX")
  trap 'rm -rf "$rig"' EXIT
  mkdir -p "$rig/home" "$rig/data" "$rig/config" "$rig/cache" "$rig/runtime"
  chmod 700 "$rig/runtime"
  status=0
  env -u DBUS_SESSION_BUS_ADDRESS -u GNOME_KEYRING_CONTROL \
    HOME="$rig/home" XDG_DATA_HOME="$rig/data" XDG_CONFIG_HOME="$rig/config" XDG_CACHE_HOME="$rig/cache" \
    XDG_RUNTIME_DIR="$rig/runtime" KEYRING_RIG_DIR="$rig" KEYRING_RIG_INNER=1 \
    dbus-run-session -- "$0" "$@" || status=$?
  exit $status
fi

# Inside the private session bus: the keyring, unlocked with a throw-away password read from
# standard input, kept in the foreground so that it is stopped by its own process id.
printf '%s' "corvane-test-keyring" | gnome-keyring-daemon --foreground --unlock --components=secrets \
  >"$KEYRING_RIG_DIR/keyring.env" 2>"$KEYRING_RIG_DIR/keyring.log" &
daemon=$!
stop_daemon() { kill "$daemon" 2>/dev/null || true; wait "$daemon" 2>/dev/null || true; }
trap stop_daemon EXIT
# Wait until the Secret Service owns its name on the bus (or the daemon died).
for _ in $(seq 1 200); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
       org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; then
    break
  fi
  kill -0 "$daemon" 2>/dev/null || { cat "$KEYRING_RIG_DIR/keyring.log" >&2; exit 1; }
  sleep 0.05
done
"$@"
