#!/usr/bin/env bash
# Runs the layer check against a copy of the core's sources (with the shell beside them, as in the
# tree) in which each case below plants one include that breaks a rule, and requires the check to
# report each of them, naming its file and line, and nothing else: the includes the preprocessor
# never sees (in "#if 0", in a comment) and an area's own app/ folder are not reported. The sources
# as they are pass, and a missing or empty directory fails. All cases share one copy, so the
# compiler reads the tree once for all of them.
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

expect as-is "$src" 0 ""
expect missing-dir "$work/none" 1 "check-layers: no source directory $work/none"
mkdir "$work/empty"
expect empty-dir "$work/empty" 1 "check-layers: $work/empty has no lib folder: not the core's sources"
mkdir -p "$work/no-sources/lib" "$work/no-sources/command" "$work/no-sources/app"
expect no-sources "$work/no-sources" 1 "check-layers: no source files"

tree=$work/tree/src
mkdir "$work/tree"
cp -R "$src" "$tree"
cp -R "$src/../shell" "$work/tree/shell"
names=() wanted=() quiet=()

# add FILE TEXT: TEXT as the last lines of FILE under the copy (made when absent).
add() {
  mkdir -p "$(dirname "$tree/$1")"
  printf '%s\n' "$2" >>"$tree/$1"
}
# plant NAME FILE INCLUDE WHAT: INCLUDE as the last line of FILE; the check must report
# "FILE:LINE: WHAT: INCLUDE".
plant() {
  local name=$1 file=$2 include=$3 what=$4
  add "$file" "$include"
  names+=("$name")
  wanted+=("$file:$(wc -l <"$tree/$file"): $what: $include")
}
# hidden NAME FILE TEXT: a new FILE holding TEXT, whose includes the preprocessor never sees; the
# check must report nothing in it.
hidden() {
  add "$2" "$3"
  quiet+=("$1 $2")
}

app="only src/app includes src/app"
plant app-quoted workspace/planted_quoted.cpp '#include "app/app.h"' "$app"
plant app-angle settings/settings_store.h '#include <app/lifetime.h>' "$app"
plant app-relative capture_job/planted_relative.cpp '#include "../app/dispatcher.h"' "$app"
plant app-winding diff/planted_winding.h '#include "./../workspace/../app/app.h"' "$app"
plant app-from-root shortcuts/planted_from_root.cpp '#include "lib/../app/app.h"' "$app"
plant app-spacing platform/planted_spacing.cpp '  #  include<app/app.h>' "$app"
plant app-unknown-file state/planted_unknown.cpp '#include "app/not_there.h"' "$app"
# A quoted name not beside the including file is looked for in the include folders.
plant app-dot-fallback workspace/planted_dot.cpp '#include "./app/app.h"' "$app"
plant app-through-src workspace/planted_through_src.cpp '#include "../src/app/app.h"' "$app"
# What the preprocessor sees as a directive: after a comment, after a byte order mark, continued
# on the next line, made by a macro, only in the product build.
plant app-after-comment workspace/planted_comment.cpp '/* note */ #include "app/app.h"' "$app"
printf '\357\273\277#include "app/app.h"\n' >"$tree/workspace/planted_bom.cpp"
names+=(app-after-bom)
wanted+=("workspace/planted_bom.cpp:1: $app: #include \"app/app.h\"")
add workspace/planted_macro.cpp '#define PLANTED "app/app.h"'
plant app-from-macro workspace/planted_macro.cpp '#include PLANTED' "$app"
add workspace/planted_product.cpp '#ifndef CORVANE_TEST_HOOKS'
plant app-product-only workspace/planted_product.cpp '#include "app/app.h"' "$app"
add workspace/planted_product.cpp '#endif'
# Any file the compiler opens: a fragment an area's source includes, whatever its extension.
plant app-fragment-inl workspace/planted_fragment.inl '#include "app/app.h"' "$app"
plant app-fragment-def capture_job/planted_table.def '#include "app/app.h"' "$app"
add workspace/planted_fragment.cpp '#include "workspace/planted_fragment.inl"'
add capture_job/planted_table.cpp '#include "planted_table.def"'

lib="src/lib includes only src/lib"
plant lib-quoted lib/planted_quoted.cpp '#include "state/app_state.h"' "$lib"
plant lib-angle lib/fs.cpp '#include <platform/shell.h>' "$lib"
plant lib-relative lib/planted_relative.h '#include "../command/command_table.h"' "$lib"
plant lib-to-app lib/planted_to_app.cpp '#include "../app/app.h"' "$lib"

command="src/command includes only src/lib and src/command"
plant command-quoted command/planted_quoted.cpp '#include "state/app_state.h"' "$command"
plant command-angle command/planted_angle.h '#include <workspace/workspace.h>' "$command"
plant command-relative command/planted_relative.cpp '#include "../platform/shell.h"' "$command"
plant command-to-app command/planted_to_app.cpp '#include "app/app.h"' "$command"

outside="includes a file outside the core"
plant outside workspace/planted_outside.cpp '#include "../../shell/gtk_shell.h"' "$outside"
plant outside-through-src workspace/planted_outside_src.cpp '#include "../shell/gtk_shell.h"' "$outside"
plant outside-missing workspace/planted_outside_missing.cpp '#include "../../nowhere/planted.h"' "$outside"
plant computed workspace/planted_computed.cpp '#include PLANTED_HEADER' "an include the check cannot follow"

desktop="includes a desktop header (GTK, GDK, WebKit, X11, xcb, AT-SPI, ATK, libsecret, keybinder, AppIndicator)"
plant gtk workspace/planted_gtk.cpp '#include <gtk/gtk.h>' "$desktop"
plant gtk-quoted capture_files/planted_gtk.h '#include "gtk/gtk.h"' "$desktop"
plant gdk platform/planted_gdk.cpp '#include <gdk/gdkx.h>' "$desktop"
plant webkit agent/planted_webkit.cpp '#include <webkit2/webkit2.h>' "$desktop"
plant webkit-versioned agent/planted_webkit_versioned.cpp '#include <webkitgtk-4.1/webkit2/webkit2.h>' "$desktop"
plant x11 capture_job/planted_x11.cpp '#include <X11/Xlib.h>' "$desktop"
plant xcb capture_job/planted_xcb.cpp '#include <xcb/xcb.h>' "$desktop"
plant atspi platform/planted_atspi.cpp '#include <atspi/atspi.h>' "$desktop"
plant atspi-versioned platform/planted_atspi_versioned.cpp '#include <at-spi-2.0/atspi/atspi.h>' "$desktop"
plant atk platform/planted_atk.cpp '#include <atk/atk.h>' "$desktop"
plant libsecret platform/planted_libsecret.cpp '#include <libsecret/secret.h>' "$desktop"
plant keybinder shortcuts/planted_keybinder.cpp '#include <keybinder.h>' "$desktop"
plant appindicator platform/planted_appindicator.cpp '#include <libayatana-appindicator/app-indicator.h>' "$desktop"
plant appindicator-versioned platform/planted_appindicator_versioned.cpp \
  '#include <libayatana-appindicator3-0.1/libayatana-appindicator/app-indicator.h>' "$desktop"

hidden if-zero workspace/hidden_if_zero.cpp $'#if 0\n#include "app/app.h"\n#include <gtk/gtk.h>\n#endif'
hidden block-comment workspace/hidden_comment.cpp $'/*\n#include "app/app.h"\n */\n// #include <gtk/gtk.h>'
hidden string workspace/hidden_string.cpp 'const char* k_planted = "#include \"app/app.h\"";'
# A quoted name is first looked for beside the including file, so an area's own app/ folder is not
# the wiring.
add workspace/app/note.h '#pragma once'
hidden beside workspace/hidden_beside.cpp '#include "app/note.h"'

output=$("$check" "$tree" 2>&1)
status=$?
for i in "${!names[@]}"; do
  problems=()
  grep -qxF -- "${wanted[i]}" <<<"$output" || problems+=("wanted the line: ${wanted[i]}")
  ((status == 1)) || problems+=("the check answered status $status, not 1")
  case_result "${names[i]}" "$output" "${problems[@]}"
done
for entry in "${quiet[@]}"; do
  name=${entry%% *} file=${entry#* }
  problems=()
  ! grep -q "^$file:" <<<"$output" || problems+=("reported an include the compiler never sees in $file")
  case_result "hidden-$name" "$output" "${problems[@]}"
done
problems=()
[[ "$output" == "$(printf '%s\n' "${wanted[@]}" | LC_ALL=C sort -t: -k1,1 -k2,2n)" ]] ||
  problems+=("wanted exactly the planted lines, in order")
case_result "nothing-else" "$output" "${problems[@]}"

((failures == 0))
