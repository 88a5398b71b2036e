#!/usr/bin/env bash
# Runs `scripts/install --remove` against throw-away homes holding a stand-in installation (its
# manifest, the desktop entries, icons and handler lines scripts/install-desktop registers for it)
# beside other applications' files, and requires it to remove that installation's parts and
# nothing else.
#   remove-test.sh SOURCE_DIR
set -uo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
problem() {
  echo "FAILED: $case_name: $*" >&2
  failures=$((failures + 1))
}

# A home under $work/NAME with an installation in "opt/my corvane" (a space, so its entries quote
# the path), registered for the user unless the second argument is "unregistered".
make_world() {
  root=$work/$1
  export HOME=$root/home XDG_DATA_HOME=$root/data XDG_CONFIG_HOME=$root/config
  apps=$XDG_DATA_HOME/applications
  ours="$root/opt/my corvane"
  mkdir -p "$HOME" "$ours" "$XDG_CONFIG_HOME" "$root/opt/other app"
  printf '{"version": "1.0.6"}\n' >"$ours/.corvane-install"
  printf '#!/bin/sh\n' >"$ours/corvane"
  chmod 0755 "$ours/corvane"
  # Another application's associations, which Corvane's join, and a list in the old location that
  # holds no Corvane line.
  mkdir -p "$apps"
  printf '[Default Applications]\nx-scheme-handler/https=browser.desktop\n\n[Added Associations]\ntext/plain=editor.desktop;\n' \
    >"$XDG_CONFIG_HOME/mimeapps.list"
  cp "$XDG_CONFIG_HOME/mimeapps.list" "$root/users-list"
  printf '[Default Applications]\n' >"$apps/mimeapps.list"
  cp "$apps/mimeapps.list" "$root/old-list"
  [[ ${2:-} == unregistered ]] || "$source_dir/scripts/install-desktop" "$ours/corvane" >/dev/null || exit 1
  # Beside the installation: another application, an interrupted install and update of this one,
  # and an update in progress of another Corvane directory.
  printf 'keep\n' >"$root/opt/other app/notes.txt"
  mkdir -p "$root/opt/.corvane-install-my corvane.Xy12Zw" "$root/opt/.corvane-update-my corvane.Ab12Cd34.old" \
    "$root/opt/.corvane-update-corvane2.Ef56Gh78" "$root/opt/.corvane-update-my corvane.old"
  printf '{"version": "1.0.7"}\n' >"$root/opt/.corvane-update-corvane2.Ef56Gh78/.corvane-install"
}

# Every path under the world with its type, mode and, for files, content hash.
snapshot() {
  (cd "$root" && find . -printf '%p %y %m\n' | sort && find . -type f -exec sha256sum {} + | sort -k2)
}

run_remove() {
  output=$(cd "$work" && "$source_dir/scripts/install" --remove --prefix "$1" 2>&1)
  status=$?
}

# A prefix that exists and holds no Corvane installation is refused, and nothing changes anywhere.
for refused in "other app" empty "a file"; do
  case_name="refuses $refused"
  make_world "refused-${refused// /-}"
  if [[ $refused == empty ]]; then mkdir "$root/opt/empty"; elif [[ $refused == "a file" ]]; then printf 'x\n' >"$root/opt/a file"; fi
  before=$(snapshot)
  run_remove "$root/opt/$refused"
  ((status != 0)) || problem "status 0"
  grep -qF "not a Corvane application directory" <<<"$output" || problem "no refusal: $output"
  [[ "$(snapshot)" == "$before" ]] || problem "files changed: $(diff <(echo "$before") <(snapshot))"
done

# The installation's own parts go; other applications' lines and files stay byte for byte.
case_name="removes the installation"
make_world removal
grep -q '^x-scheme-handler/corvane=corvane.desktop' "$XDG_CONFIG_HOME/mimeapps.list" || problem "no handler line registered"
run_remove "$ours"
((status == 0)) || problem "status $status: $output"
for gone in "$ours" "$apps/corvane.desktop" "$apps/corvane-send.desktop" \
  "$XDG_DATA_HOME/icons/hicolor/128x128/apps/corvane.png" "$XDG_DATA_HOME/icons/hicolor/256x256/apps/corvane.png" \
  "$root/opt/.corvane-install-my corvane.Xy12Zw" "$root/opt/.corvane-update-my corvane.Ab12Cd34.old"; do
  [[ ! -e "$gone" ]] || problem "left $gone"
done
cmp -s "$root/users-list" "$XDG_CONFIG_HOME/mimeapps.list" ||
  problem "the user's list is now: $(cat "$XDG_CONFIG_HOME/mimeapps.list")"
cmp -s "$root/old-list" "$apps/mimeapps.list" || problem "the list without Corvane lines changed"
[[ "$(cat "$root/opt/other app/notes.txt")" == keep ]] || problem "the other application's file changed"
# Another directory's update and a name that is no staging name of this one stay, and are named.
for kept in .corvane-update-corvane2.Ef56Gh78 ".corvane-update-my corvane.old"; do
  [[ -e "$root/opt/$kept/" ]] || problem "removed $kept"
  grep -qF "Left $root/opt/$kept" <<<"$output" || problem "did not name $kept: $output"
done

# Entries registered for another prefix whose path begins with this one's stay with their icons
# and handler lines; removing this (unregistered) installation touches none of them.
case_name="keeps another prefix's entries"
make_world other-prefix unregistered
other="$ours 2"
mkdir -p "$other"
printf '#!/bin/sh\n' >"$other/corvane"
printf '{"version": "1.0.6"}\n' >"$other/.corvane-install"
"$source_dir/scripts/install-desktop" "$other/corvane" >/dev/null || exit 1
registered=$( (cd "$XDG_DATA_HOME" && find . -type f -exec sha256sum {} + | sort -k2; sha256sum "$XDG_CONFIG_HOME/mimeapps.list") )
run_remove "$ours"
((status == 0)) || problem "status $status: $output"
[[ ! -e "$ours" ]] || problem "left $ours"
[[ "$(cd "$XDG_DATA_HOME" && find . -type f -exec sha256sum {} + | sort -k2; sha256sum "$XDG_CONFIG_HOME/mimeapps.list")" == "$registered" ]] ||
  problem "the other prefix's registration changed"
grep -qF "Left $apps/corvane.desktop: it starts $other/corvane" <<<"$output" || problem "did not name the entry left: $output"
# Then removing that prefix takes its registration.
run_remove "$other"
((status == 0)) || problem "status $status: $output"
[[ ! -e "$apps/corvane.desktop" && ! -e "$XDG_DATA_HOME/icons/hicolor/32x32/apps/corvane.png" ]] || problem "left the other prefix's entry"
! grep -q corvane "$XDG_CONFIG_HOME/mimeapps.list" || problem "left handler lines: $(cat "$XDG_CONFIG_HOME/mimeapps.list")"

((failures == 0)) || exit 1
echo "every removal case passed"
