#!/usr/bin/env bash
# Runs a command against a private Secret Service: a session bus of its own (dbus-run-session)
# with an unlocked gnome-keyring on it, started by scripts/private-keyring as the app's users get
# it, in a temporary HOME with its own XDG directories, all removed afterwards. Every C++ test that
# needs the real keyring goes through it: a test binary run inside it, or the real-app rig
# (tests/shell/app_process.*), which holds it open for its test process.
#   tests/support/keyring-rig.sh COMMAND [ARGS...]
set -euo pipefail

rig=$(mktemp -d "${TMPDIR:-/tmp}/corvane-keyring-XXXXXX")
# Services the bus started (dconf, the accessibility bus) may still be writing their runtime files
# as they end with it: removing the directory is tried again for a moment.
trap 'for _ in 1 2 3 4 5 6 7 8 9 10; do rm -rf "$rig" 2>/dev/null && break; sleep 0.2; done' EXIT
mkdir -p "$rig/home" "$rig/data" "$rig/config" "$rig/cache" "$rig/runtime" "$rig/keyring/data" "$rig/keyring/runtime"
chmod 700 "$rig/runtime" "$rig/keyring" "$rig/keyring/data" "$rig/keyring/runtime"
# The bus and the services it starts write nothing to this script's standard output: it belongs to
# the command, which gets it back from descriptor 3.
exec 3>&1
status=0
env -u DBUS_SESSION_BUS_ADDRESS -u GNOME_KEYRING_CONTROL \
  HOME="$rig/home" XDG_DATA_HOME="$rig/data" XDG_CONFIG_HOME="$rig/config" XDG_CACHE_HOME="$rig/cache" \
  XDG_RUNTIME_DIR="$rig/runtime" CORVANE_PRIVATE_KEYRING="$rig/keyring" \
  dbus-run-session -- "$(dirname "$0")/../../scripts/private-keyring" \
  sh -c 'exec "$@" >&3 3>&-' keyring-rig "$@" >/dev/null || status=$?
exit $status
