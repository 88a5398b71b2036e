#!/usr/bin/env bash
# Runs `scripts/install` from a stand-in checkout (the real scripts, a stand-in setup and build)
# on throw-away homes: its usage text, the setup step a bare clone needs, the prefixes a desktop
# entry cannot name, one that needs every quoting rule of an Exec line (the URL handler must still
# start it), a linked or CRLF mimeapps.list, and a reinstall and a removal while a program of the
# installation runs.
#   install-test.sh SOURCE_DIR
source "$(dirname "${BASH_SOURCE[0]}")/rig.sh" "$1"

# Waits up to ten seconds for the file to exist.
wait_file() {
  local i
  for ((i = 0; i < 100; i++)); do
    [[ -s "$1" ]] && return 0
    sleep 0.1
  done
  return 1
}

case_name="--help"
for flag in --help -h; do
  stdout=$("$checkout/scripts/install" "$flag" 2>"$work/stderr")
  status=$?
  ((status == 0)) || problem "$flag: status $status"
  [[ ! -s "$work/stderr" ]] || problem "$flag wrote to standard error: $(cat "$work/stderr")"
  for named in "--prefix DIR" --no-desktop --remove --help "default ~/.local/opt/corvane" BUILD_DIR; do
    grep -qF -- "$named" <<<"$stdout" || problem "$flag does not name $named: $stdout"
  done
done
stdout=$("$checkout/scripts/install" --bogus 2>"$work/stderr")
status=$?
((status == 2)) || problem "an unknown option: status $status"
[[ -z "$stdout" ]] && grep -qF "unknown option --bogus" "$work/stderr" || problem "an unknown option: $stdout / $(cat "$work/stderr")"

# A bare clone: the install runs the setup step (packages, the page's npm packages) before the
# build, and a failed setup stops it before anything is built or installed.
case_name="runs the setup first"
make_world bare unregistered
rm -f "$work/steps"
run_install --prefix "$root/opt/fresh"
((status == 0)) || problem "status $status: $output"
[[ "$(cat "$work/steps")" == $'setup\nbuild' ]] || problem "the steps were: $(cat "$work/steps")"
! grep -q "still running" <<<"$output" || problem "named a running Corvane: $output"
printf '#!/bin/sh\nexit 7\n' >"$work/failing-setup"
cp "$checkout/scripts/setup" "$work/setup"
cp "$work/failing-setup" "$checkout/scripts/setup"
rm -f "$work/steps"
run_install --prefix "$root/opt/second"
((status != 0)) || problem "a failed setup: status 0"
[[ ! -e "$work/steps" && ! -e "$root/opt/second" ]] || problem "a failed setup went on: $output"
cp "$work/setup" "$checkout/scripts/setup"

# A prefix no desktop entry can start is refused before anything changes: a "%" (written "%%",
# which launchers then look for as it stands), an "=", bytes that are not UTF-8 and a newline.
worlds=0
for refused in "100%" "a=b" $'caf\xe9' $'two\nlines'; do
  case_name="refuses $(printf '%q' "$refused")"
  make_world "refused-$((++worlds))" unregistered
  before=$(snapshot)
  rm -f "$work/steps"
  run_install --prefix "$root/opt/$refused"
  ((status == 1)) || problem "status $status: $output"
  grep -qF "which a desktop entry cannot name; nothing was changed" <<<"$output" || problem "no refusal: $output"
  [[ ! -e "$work/steps" ]] || problem "ran $(cat "$work/steps")"
  [[ "$(snapshot)" == "$before" ]] || problem "files changed: $(diff <(echo "$before") <(snapshot))"
  # install-desktop refuses the same path on its own.
  mkdir -p "$root/opt/$refused"
  output=$("$checkout/scripts/install-desktop" "$root/opt/$refused/corvane" 2>&1) && problem "install-desktop took it: $output"
  [[ ! -e "$apps/corvane.desktop" ]] || problem "install-desktop wrote an entry"
done

# Every character the Exec line reserves, quoted as the format says: both entries are valid, the
# corvane: handler starts the installed program with the URL, and the removal knows the entries
# for its own. The user's list has CRLF line ends and keeps them.
case_name="quotes every reserved character"
make_world reserved unregistered
odd="$root/opt/it's \"odd\" \\ \`x\` \$HOME ~|&;*?#()<>é"
printf '%s\r\n' '[Default Applications]' 'x-scheme-handler/https=browser.desktop' >"$XDG_CONFIG_HOME/mimeapps.list"
run_install --prefix "$odd"
((status == 0)) || problem "status $status: $output"
for entry in corvane.desktop corvane-send.desktop; do
  checked=$(desktop-file-validate "$apps/$entry" 2>&1) || problem "$entry is invalid: $checked"
done
expected=$(printf '%s\r\n' '[Default Applications]' 'x-scheme-handler/https=browser.desktop' \
  'x-scheme-handler/corvane=corvane.desktop' 'x-scheme-handler/corvane-dev=corvane.desktop')
[[ "$(cat "$XDG_CONFIG_HOME/mimeapps.list")" == "$expected" ]] || problem "the list is: $(cat -A "$XDG_CONFIG_HOME/mimeapps.list")"
url="corvane://auth/callback?state=s&code=c&request_id=r"
rm -f "$work/started"
gio open "$url" 2>"$work/stderr" || problem "gio open failed: $(cat "$work/stderr")"
if wait_file "$work/started"; then
  [[ "$(cat "$work/started")" == "$url" ]] || problem "the handler was given: $(cat "$work/started")"
else
  problem "the URL handler started nothing: $(grep Exec= "$apps/corvane.desktop")"
fi
run_remove "$odd"
((status == 0)) || problem "removal status $status: $output"
[[ ! -e "$odd" && ! -e "$apps/corvane.desktop" && ! -e "$apps/corvane-send.desktop" ]] || problem "the removal left: $output"

# An install keeps a linked list a link: the file it names takes the lines.
case_name="writes through a linked list"
make_world linked-install unregistered
mkdir -p "$root/dotfiles"
mv "$XDG_CONFIG_HOME/mimeapps.list" "$root/dotfiles/mimeapps.list"
ln -s ../dotfiles/mimeapps.list "$XDG_CONFIG_HOME/mimeapps.list"
chmod 0640 "$root/dotfiles/mimeapps.list"
run_install --prefix "$root/opt/linked"
((status == 0)) || problem "status $status: $output"
[[ "$(readlink "$XDG_CONFIG_HOME/mimeapps.list")" == ../dotfiles/mimeapps.list ]] || problem "the link was replaced"
expected=$(printf '%s\n' '[Default Applications]' 'x-scheme-handler/https=browser.desktop' \
  'x-scheme-handler/corvane=corvane.desktop' 'x-scheme-handler/corvane-dev=corvane.desktop' '' \
  '[Added Associations]' 'text/plain=editor.desktop;')
[[ "$(cat "$root/dotfiles/mimeapps.list")" == "$expected" ]] || problem "the linked list is: $(cat "$root/dotfiles/mimeapps.list")"
[[ "$(stat -c %a "$root/dotfiles/mimeapps.list")" == 640 ]] || problem "the list lost its mode"

# A reinstall and a removal while a program of the installation runs say that it runs and what
# to do. The program keeps running from the replaced tree, which is gone, and is still found.
case_name="names a running Corvane"
make_world running unregistered
prefix="$root/opt/running"
run_install --prefix "$prefix"
((status == 0)) || problem "status $status: $output"
"$prefix/corvane-headless" 600 &
pid=$!
run_install --prefix "$prefix"
((status == 0)) || problem "reinstall status $status: $output"
grep -qF "Corvane is still running the installation this one replaced (process $pid): quit it and start it again." <<<"$output" ||
  problem "the reinstall did not name process $pid: $output"
run_remove "$prefix"
((status == 0)) || problem "removal status $status: $output"
grep -qF "Corvane is still running from the removed installation (process $pid): quit it." <<<"$output" ||
  problem "the removal did not name process $pid: $output"
kill "$pid"
wait "$pid" 2>/dev/null

((failures == 0)) || exit 1
echo "every install case passed"
