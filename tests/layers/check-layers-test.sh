#!/usr/bin/env bash
# Runs the layer check against copies of the core's sources in which one include breaks a rule, and
# requires it to fail naming that file and line, and no other; the sources as they are pass, and a
# missing or empty directory fails.
#   check-layers-test.sh CHECK SRC_DIR
set -uo pipefail
check=$1 src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$(dirname "${BASH_SOURCE[0]}")/../support/check-cases.sh"

# expect NAME DIR STATUS OUTPUT: the check on DIR must answer STATUS and print exactly OUTPUT.
expect() {
  local name=$1 dir=$2 want_status=$3 want_output=$4
  local output status problems=()
  output=$("$check" "$dir" 2>&1)
  status=$?
  ((status == want_status)) || problems+=("the check answered status $status, not $want_status")
  [[ "$output" == "$want_output" ]] || problems+=("wanted the output: ${want_output:-nothing}")
  case_result "$name" "$output" "${problems[@]}"
}

# plant NAME FILE INCLUDE WHAT: a copy of the sources with INCLUDE added as the last line of FILE
# (made when absent); the check must fail with one line, "FILE:LINE: WHAT: INCLUDE".
plant() {
  local name=$1 file=$2 include=$3 what=$4
  local dir=$work/$name
  cp -R "$src" "$dir"
  mkdir -p "$(dirname "$dir/$file")"
  printf '%s\n' "$include" >>"$dir/$file"
  local line
  line=$(wc -l <"$dir/$file")
  expect "$name" "$dir" 1 "$file:$line: $what: $include"
}

expect as-is "$src" 0 ""
expect missing-dir "$work/none" 1 "check-layers: no source directory $work/none"
mkdir "$work/empty"
expect empty-dir "$work/empty" 1 "check-layers: $work/empty has no lib folder: not the core's sources"
mkdir -p "$work/no-sources/lib" "$work/no-sources/command" "$work/no-sources/app"
expect no-sources "$work/no-sources" 1 "check-layers: no source files"

app="only src/app includes src/app"
plant app-quoted workspace/planted.cpp '#include "app/app.h"' "$app"
plant app-angle settings/settings_store.h '#include <app/lifetime.h>' "$app"
plant app-relative capture_job/planted.cpp '#include "../app/dispatcher.h"' "$app"
plant app-winding diff/planted.h '#include "./../workspace/../app/app.h"' "$app"
plant app-from-root shortcuts/planted.cpp '#include "lib/../app/app.h"' "$app"
plant app-spacing platform/planted.cpp '  #  include<app/app.h>' "$app"
plant app-unknown-file state/planted.cpp '#include "app/not_there.h"' "$app"

lib="src/lib includes only src/lib"
plant lib-quoted lib/planted.cpp '#include "state/app_state.h"' "$lib"
plant lib-angle lib/fs.cpp '#include <platform/shell.h>' "$lib"
plant lib-relative lib/planted.h '#include "../command/command_table.h"' "$lib"
plant lib-to-app lib/planted.cpp '#include "../app/app.h"' "$lib"

command="src/command includes only src/lib and src/command"
plant command-quoted command/planted.cpp '#include "state/app_state.h"' "$command"
plant command-angle command/planted.h '#include <workspace/workspace.h>' "$command"
plant command-relative command/planted.cpp '#include "../platform/shell.h"' "$command"
plant command-to-app command/planted.cpp '#include "app/app.h"' "$command"

plant outside workspace/planted.cpp '#include "../../shell/gtk_shell.h"' "includes a file outside the core"
plant computed workspace/planted.cpp '#include PLANTED_HEADER' "an include the check cannot follow"

desktop="includes a desktop header (GTK, GDK, WebKit, X11, AT-SPI, libsecret)"
plant gtk workspace/planted.cpp '#include <gtk/gtk.h>' "$desktop"
plant gtk-quoted capture_files/planted.h '#include "gtk/gtk.h"' "$desktop"
plant gdk platform/planted.cpp '#include <gdk/gdkx.h>' "$desktop"
plant webkit agent/planted.cpp '#include <webkit2/webkit2.h>' "$desktop"
plant webkit-versioned agent/planted.cpp '#include <webkitgtk-4.1/webkit2/webkit2.h>' "$desktop"
plant x11 capture_job/planted.cpp '#include <X11/Xlib.h>' "$desktop"
plant atspi platform/planted.cpp '#include <atspi/atspi.h>' "$desktop"
plant atspi-versioned platform/planted.cpp '#include <at-spi-2.0/atspi/atspi.h>' "$desktop"
plant libsecret platform/planted.cpp '#include <libsecret/secret.h>' "$desktop"

# Followed as the compiler does: a quoted name is first looked for beside the including file, so
# an area's own app/ folder is not the wiring.
cp -R "$src" "$work/beside"
mkdir "$work/beside/workspace/app"
printf '#pragma once\n' >"$work/beside/workspace/app/note.h"
printf '#include "app/note.h"\n' >"$work/beside/workspace/planted.cpp"
expect beside "$work/beside" 0 ""

((failures == 0))
