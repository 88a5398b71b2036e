#!/usr/bin/env bash
# Runs `scripts/install --remove` against throw-away homes holding a stand-in installation (its
# manifest, the desktop entries, icons and handler lines scripts/install-desktop registers for it)
# beside other applications' files, and requires it to remove that installation's parts and
# nothing else; and runs an install and its removal from a stand-in checkout (the real scripts, a
# stand-in build) with a prefix relative to the caller's directory.
#   remove-test.sh SOURCE_DIR
source "$(dirname "${BASH_SOURCE[0]}")/rig.sh" "$1"

# Removes the installation in "$ours" while the entries start PROGRAM, which is not its own: they
# stay with all that is registered for them, and the output names them.
remove_keeping_entries() {
  local registered
  registered=$(registration)
  run_remove "$ours"
  ((status == 0)) || problem "status $status: $output"
  [[ ! -e "$ours" ]] || problem "left $ours"
  [[ "$(registration)" == "$registered" ]] || problem "the entries' registration changed"
  grep -qF "Left $apps/corvane.desktop: it starts $1" <<<"$output" || problem "did not name the entry left: $output"
}

# A prefix that holds no Corvane installation and starts no entry is refused, and nothing changes
# anywhere: a folder without a manifest, a file, a folder whose manifest is a link to the real
# one, a prefix that does not exist, and one that differs from the real installation's by a final
# newline (with and without a folder of that name).
refusals=("other app" empty "a file" "a linked manifest" missing "a newline" "a newline folder")
for refused in "${refusals[@]}"; do
  case_name="refuses $refused"
  make_world "refused-${refused// /-}"
  prefix="$root/opt/$refused"
  expected="not a Corvane application directory"
  case $refused in
    empty) mkdir "$prefix" ;;
    "a file") printf 'x\n' >"$prefix" ;;
    "a linked manifest") mkdir "$prefix" && printf 'mine\n' >"$prefix/notes.txt" && ln -s "$ours/.corvane-install" "$prefix/" ;;
    missing) expected="no Corvane application directory at $prefix and no desktop entry" ;;
    "a newline") prefix="$ours"$'\n' expected="no Corvane application directory at $prefix and no desktop entry" ;;
    "a newline folder") prefix="$ours"$'\n' && mkdir "$prefix" ;;
  esac
  before=$(snapshot)
  run_remove "$prefix"
  ((status != 0)) || problem "status 0: $output"
  [[ "$output" == *"$expected"* ]] || problem "no refusal: $output"
  [[ "$(snapshot)" == "$before" ]] || problem "files changed: $(diff <(echo "$before") <(snapshot))"
done

# The installation's own parts go; other applications' lines and files stay byte for byte. The
# prefix is relative to the caller's directory.
case_name="removes the installation"
make_world removal
grep -q '^x-scheme-handler/corvane=corvane.desktop' "$XDG_CONFIG_HOME/mimeapps.list" || problem "no handler line registered"
run_remove "../opt/my corvane" "$HOME"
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
remove_keeping_entries "$other/corvane"
# Then removing that prefix takes its registration.
run_remove "$other"
((status == 0)) || problem "status $status: $output"
[[ ! -e "$apps/corvane.desktop" && ! -e "$XDG_DATA_HOME/icons/hicolor/32x32/apps/corvane.png" ]] || problem "left the other prefix's entry"
! grep -q corvane "$XDG_CONFIG_HOME/mimeapps.list" || problem "left handler lines: $(cat "$XDG_CONFIG_HOME/mimeapps.list")"

# An entry whose program only seems to lie inside the prefix (it leaves it through "..") is
# another program's: it stays with its icons and handler lines.
case_name="keeps an entry that leaves the prefix"
make_world dot-dot unregistered
elsewhere=$root/elsewhere/tool
mkdir -p "${elsewhere%/*}"
printf '#!/bin/sh\n' >"$elsewhere"
chmod 0755 "$elsewhere"
"$source_dir/scripts/install-desktop" "$elsewhere" >/dev/null || exit 1
for entry in corvane.desktop corvane-send.desktop; do
  while IFS= read -r line; do
    [[ "$line" == "Exec=$elsewhere"* ]] && line="Exec=\"$ours/../../elsewhere/tool\"${line#"Exec=$elsewhere"}"
    printf '%s\n' "$line"
  done <"$apps/$entry" >"$root/entry"
  mv "$root/entry" "$apps/$entry"
done
grep -qF "Exec=\"$ours/../../elsewhere/tool\" %U" "$apps/corvane.desktop" || problem "the entry was not rewritten"
remove_keeping_entries "$ours/../../elsewhere/tool"

# A list the user cannot read stops the removal before anything goes: the list keeps every
# association it had, and the installation and its entries stay.
case_name="stops at an unreadable list"
make_world unreadable
chmod 0000 "$XDG_CONFIG_HOME/mimeapps.list"
before=$(snapshot)
run_remove "$ours" "$work" user
((status != 0)) || problem "status 0: $output"
grep -qF "$XDG_CONFIG_HOME/mimeapps.list cannot be read" <<<"$output" || problem "did not name the list: $output"
[[ "$(snapshot)" == "$before" ]] || problem "files changed: $(diff <(echo "$before") <(snapshot))"

# An install with a prefix relative to the caller's directory goes there (not into the checkout)
# and registers its program; a removal with the same prefix from there takes it all again.
case_name="installs and removes a relative prefix"
make_world relative unregistered
installed=$HOME/rel/inst
run_install --prefix rel/inst
((status == 0)) || problem "install status $status: $output"
[[ -f "$installed/.corvane-install" && -f "$installed/corvane" ]] || problem "nothing installed in $installed: $output"
[[ ! -e "$checkout/rel" ]] || problem "installed into the checkout"
grep -qxF "Exec=$installed/corvane %U" "$apps/corvane.desktop" || problem "the entry starts: $(grep Exec= "$apps/corvane.desktop")"
grep -q '^x-scheme-handler/corvane=corvane.desktop' "$XDG_CONFIG_HOME/mimeapps.list" || problem "no handler line registered"
run_remove rel/inst "$HOME"
((status == 0)) || problem "status $status: $output"
for gone in "$installed" "$apps/corvane.desktop" "$apps/corvane-send.desktop" "$XDG_DATA_HOME/icons/hicolor/32x32/apps/corvane.png"; do
  [[ ! -e "$gone" ]] || problem "left $gone"
done
! grep -q corvane "$XDG_CONFIG_HOME/mimeapps.list" || problem "left handler lines: $(cat "$XDG_CONFIG_HOME/mimeapps.list")"
[[ -d "$ours" ]] || problem "removed the other installation"

# A list with CRLF line ends loses the installation's lines, wherever they stand and however they
# end; its other lines stay byte for byte, CRLF ends included, and the removal says what it did.
case_name="removes the lines of a CRLF list"
make_world crlf
printf '%s\r\n' '[Default Applications]' 'x-scheme-handler/corvane=corvane.desktop' 'x-scheme-handler/https=browser.desktop' \
  'x-scheme-handler/corvane-dev=corvane.desktop' '' '[Added Associations]' \
  'x-scheme-handler/corvane=corvane.desktop;other.desktop;' 'x-scheme-handler/corvane-dev=corvane.desktop;' >"$XDG_CONFIG_HOME/mimeapps.list"
printf '%s\r\n' '[Default Applications]' 'x-scheme-handler/https=browser.desktop' '' '[Added Associations]' \
  'x-scheme-handler/corvane=other.desktop;' >"$root/expected-list"
# The list in the old location names no Corvane entry: it is neither rewritten nor said to be.
printf '%s\r\n' '[Default Applications]' 'text/plain=editor.desktop;' >"$apps/mimeapps.list"
cp "$apps/mimeapps.list" "$root/old-list"
run_remove "$ours"
((status == 0)) || problem "status $status: $output"
cmp -s "$root/expected-list" "$XDG_CONFIG_HOME/mimeapps.list" ||
  problem "the list is now: $(cat -A "$XDG_CONFIG_HOME/mimeapps.list")"
grep -qF "Removed the associations of corvane.desktop corvane-send.desktop from $XDG_CONFIG_HOME/mimeapps.list" <<<"$output" ||
  problem "did not say that it removed them: $output"
cmp -s "$root/old-list" "$apps/mimeapps.list" || problem "the old list changed: $(cat -A "$apps/mimeapps.list")"
! grep -qF "from $apps/mimeapps.list" <<<"$output" || problem "said it changed the old list: $output"

# A list that is a link (a dotfiles checkout) stays a link; the file it names loses the lines.
case_name="keeps a linked list a link"
make_world linked unregistered
mkdir -p "$root/dotfiles"
mv "$XDG_CONFIG_HOME/mimeapps.list" "$root/dotfiles/mimeapps.list"
ln -s ../dotfiles/mimeapps.list "$XDG_CONFIG_HOME/mimeapps.list"
"$source_dir/scripts/install-desktop" "$ours/corvane" >/dev/null || problem "install-desktop failed"
[[ -L "$XDG_CONFIG_HOME/mimeapps.list" ]] || problem "the install replaced the link"
grep -q '^x-scheme-handler/corvane=corvane.desktop$' "$root/dotfiles/mimeapps.list" || problem "no handler line in the linked list"
run_remove "$ours"
((status == 0)) || problem "status $status: $output"
[[ "$(readlink "$XDG_CONFIG_HOME/mimeapps.list")" == ../dotfiles/mimeapps.list ]] || problem "the removal replaced the link"
cmp -s "$root/users-list" "$root/dotfiles/mimeapps.list" || problem "the linked list is now: $(cat "$root/dotfiles/mimeapps.list")"

((failures == 0)) || exit 1
echo "every removal case passed"
