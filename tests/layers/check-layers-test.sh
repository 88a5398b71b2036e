#!/usr/bin/env bash
# Builds a small tree laid out as the core (the core's own src/CMakeLists.txt over a few areas, a
# shell folder beside them, a generated folder) in both configurations, with the compiler the real
# build uses, so the dependency logs the check reads are real ones. The tree as first built passes
# (an area's own gtk/gtk.h and app/ folder, includes the compiler never reaches); then each case
# below plants one include that breaks a rule, and the check must report each of them, naming the
# source and the file it opened, and nothing else. Last, each input the check cannot judge by must
# fail with its message: a missing, foreign or stale build, a missing or empty dependency log, a
# source without a record, a source no build compiles, a header no object opens.
#   check-layers-test.sh CHECK SRC_DIR CXX_COMPILER [COMPILER_LAUNCHER]
set -uo pipefail
check=$1 real_src=$2 cxx=$3 launcher=${4:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
work=$(cd "$work" && pwd -P)
source "$(dirname "${BASH_SOURCE[0]}")/../support/check-cases.sh"

root=$work/tree tree=$work/tree/src
# The launcher the real build uses (ccache), its paths taken relative to this tree as scripts/build
# has them, so a later run compiles only what changed since.
export CCACHE_BASEDIR=$work CCACHE_NOHASHDIR=1
product=$work/build test=$work/build-test
# expect NAME STATUS OUTPUT ARG...: the check on ARGs must answer STATUS and print exactly OUTPUT.
expect() {
  local name=$1 want_status=$2 want_output=$3 output status problems=()
  shift 3
  output=$("$check" "$@" 2>&1)
  status=$?
  ((status == want_status)) || problems+=("the check answered status $status, not $want_status")
  [[ "$output" == "$want_output" ]] || problems+=("wanted the output: ${want_output:-nothing}")
  case_result "$name" "$output" "${problems[@]}"
}
# add FILE TEXT: TEXT as the last lines of FILE under the tree (made when absent).
add() {
  mkdir -p "$(dirname "$root/$1")"
  printf '%s\n' "$2" >>"$root/$1"
}
# run LOG COMMAND...: COMMAND, its output shown only when it fails.
run() {
  local log=$1
  shift
  "$@" >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
}
# build: both configurations of the tree, as scripts/build makes them.
build() {
  local dir hooks type
  for dir in "$product" "$test"; do
    hooks=OFF type=Release
    [[ $dir == "$test" ]] && hooks=ON type=RelWithDebInfo
    [[ -f $dir/build.ninja ]] ||
      run "$work/cmake.log" cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" \
        -DCMAKE_CXX_COMPILER_LAUNCHER="$launcher" -DCORVANE_TEST_HOOKS=$hooks -DCMAKE_BUILD_TYPE=$type
    run "$work/ninja.log" ninja -C "$dir" -j4
  done
}

names=() wanted=() planted=() texts=()
# plant NAME FILE TEXT OPENED WHAT...: FILE (a source under src/) holds TEXT once planted; the
# check must then report "FILE: WHAT: OPENED" for each WHAT.
plant() {
  local name=$1 file=$2 text=$3 opened=$4 what
  shift 4
  planted+=("$file") texts+=("$text")
  for what in "$@"; do
    names+=("$name") wanted+=("$file: $what: $opened")
  done
}
app="only src/app includes src/app"
lib="src/lib includes only src/lib"
command="src/command includes only src/lib and src/command"
outside="includes a file outside the core"
desktop="includes a desktop header (GTK, GDK, WebKit, X11, xcb, AT-SPI, ATK, libsecret, keybinder, AppIndicator)"

# What the build's own flags decide: both configurations define NDEBUG, only one the test hooks.
plant ndebug workspace/planted_ndebug.cpp $'#ifdef NDEBUG\n#include "app/app.h"\n#endif' app/app.h "$app"
plant product-only capture_job/planted_product.cpp $'#ifndef CORVANE_TEST_HOOKS\n#include "app/app.h"\n#endif' \
  app/app.h "$app"
plant test-only capture_job/planted_test.cpp $'#ifdef CORVANE_TEST_HOOKS\n#include "app/app.h"\n#endif' \
  app/app.h "$app"
# A directive that renames the file being read changes nothing the compiler opens.
plant line workspace/planted_line.cpp $'#line 1 "app/planted.cpp"\n#include "app/app.h"' app/app.h "$app"
plant line-marker workspace/planted_marker.cpp $'# 1 "app/planted.cpp"\n#include "app/app.h"' app/app.h "$app"
# Spellings the compiler resolves: an angle name, climbing out and back, a macro, after a comment,
# after a byte order mark, a fragment of another extension, a header of the area.
plant angle settings/planted_angle.cpp '#include <app/app.h>' app/app.h "$app"
plant relative capture_job/planted_relative.cpp '#include "../app/app.h"' app/app.h "$app"
plant winding diff/planted_winding.cpp '#include "./../workspace/../app/app.h"' app/app.h "$app"
plant from-macro workspace/planted_macro.cpp $'#define PLANTED "app/app.h"\n#include PLANTED' app/app.h "$app"
plant after-comment workspace/planted_comment.cpp '/* note */ #include "app/app.h"' app/app.h "$app"
plant after-bom workspace/planted_bom.cpp $'\357\273\277#include "app/app.h"' app/app.h "$app"
plant fragment workspace/planted_fragment.cpp '#include "workspace/planted_fragment.inl"' app/app.h "$app"
plant through-header settings/settings_store.cpp '#include "settings/settings_store.h"' app/app.h "$app"
# A header in the build's generated folder is judged by what it opens.
plant generated workspace/planted_generated.cpp '#include "corvane/planted.h"' app/app.h "$app"

plant lib lib/planted_lib.cpp '#include "workspace/workspace.h"' workspace/workspace.h "$lib"
plant lib-to-app lib/planted_to_app.cpp '#include "../app/app.h"' app/app.h "$lib"
plant lib-to-root lib/planted_to_root.cpp '#include "planted_root.h"' planted_root.h "$lib"
plant command command/planted_command.cpp '#include "workspace/workspace.h"' workspace/workspace.h "$command"
plant command-to-app command/planted_to_app.cpp '#include "app/app.h"' app/app.h "$command"

plant outside workspace/planted_outside.cpp '#include "../../shell/planted_shell.h"' \
  "$root/shell/planted_shell.h" "$outside"
plant outside-absolute workspace/planted_absolute.cpp "#include \"$work/elsewhere/planted_outside.h\"" \
  "$work/elsewhere/planted_outside.h" "$outside"
plant x11 platform/planted_x11.cpp '#include <X11/Xlib.h>' /usr/include/X11/Xlib.h "$desktop"
plant xcb capture_job/planted_xcb.cpp '#include <xcb/xcb.h>' /usr/include/xcb/xcb.h "$desktop"
# The toolkit itself, its flags given to this one source: the same name as the area's own gtk/gtk.h.
plant gtk-toolkit platform/planted_toolkit.cpp '#include <gtk/gtk.h>' /usr/include/gtk-3.0/gtk/gtk.h "$desktop"
# The other desktop libraries, from a library folder the build gives the areas (stand-in headers,
# named as the libraries' own are).
desktop_headers=(gtk/gtk.h gtk-3.0/gtk/gtk.h gdk/gdkx.h webkitgtk-4.1/webkit2/webkit2.h at-spi-2.0/atspi/atspi.h
                 atk/atk.h libsecret/secret.h keybinder.h libayatana-appindicator/app-indicator.h)
plant gtk capture_files/planted_gtk.cpp '#include "gtk/gtk.h"' "$work/desktop/gtk/gtk.h" "$desktop"
for header in "${desktop_headers[@]:1}"; do
  name=${header%%/*} name=${name%.h}
  plant "$name" "platform/planted_$name.cpp" "#include <$header>" "$work/desktop/$header" "$desktop"
done

# The tree: the core's own CMakeLists.txt over a few areas; stand-ins for the libraries it links,
# which the planted sources do not use.
mkdir -p "$tree" "$work/elsewhere"
cp "$real_src/CMakeLists.txt" "$tree/CMakeLists.txt"
add CMakeLists.txt 'cmake_minimum_required(VERSION 3.25)
project(planted LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 20)
option(CORVANE_TEST_HOOKS "The test configuration" OFF)
foreach(name nlohmann_json::nlohmann_json OpenSSL::Crypto Threads::Threads)
  add_library(${name} INTERFACE IMPORTED)
endforeach()
configure_file(build_info.h.in ${CMAKE_BINARY_DIR}/generated/corvane/build_info.h COPYONLY)
configure_file(version.cpp.in ${CMAKE_BINARY_DIR}/generated/version.cpp COPYONLY)
add_subdirectory(src)
target_sources(corvane_lib PRIVATE ${CMAKE_BINARY_DIR}/generated/version.cpp)
target_include_directories(corvane_core SYSTEM PRIVATE ${CMAKE_SOURCE_DIR}/../desktop)
find_package(PkgConfig REQUIRED)
pkg_check_modules(GTK REQUIRED gtk+-3.0)
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/platform/planted_toolkit.cpp DIRECTORY src
  PROPERTIES COMPILE_OPTIONS "${GTK_CFLAGS}")'
add build_info.h.in '#pragma once'
add version.cpp.in '#include "corvane/build_info.h"'
add src/lib/lib.h $'#pragma once\n#include <cstddef>\ninline std::size_t lib_size() { return 1; }'
add src/lib/lib.cpp '#include "lib/lib.h"'
add src/command/command.h $'#pragma once\n#include "lib/lib.h"'
add src/command/command.cpp '#include "command/command.h"'
add src/workspace/workspace.h $'#pragma once\n#include "command/command.h"\n#include "corvane/build_info.h"'
add src/workspace/workspace.cpp '#include "workspace/workspace.h"'
add src/app/app.h '#pragma once'
add src/app/app.cpp $'#include "app/app.h"\n#include "workspace/workspace.h"'
add shell/planted_shell.h '#pragma once'
# An area's own gtk/gtk.h, and an area's own app/ folder, found beside the including file.
add src/workspace/gtk/gtk.h '#pragma once'
add src/workspace/own_gtk.cpp '#include "gtk/gtk.h"'
add src/workspace/app/note.h '#pragma once'
add src/workspace/own_app.cpp '#include "app/note.h"'
# Includes the compiler never reaches: in "#if 0", a comment, a string, and a branch both builds skip.
add src/workspace/hidden_if_zero.cpp $'#if 0\n#include "app/app.h"\n#include <X11/Xlib.h>\n#endif'
add src/workspace/hidden_comment.cpp $'/*\n#include "app/app.h"\n */\n// #include <X11/Xlib.h>'
add src/workspace/hidden_string.cpp 'const char* k_planted = "#include \"app/app.h\"";'
add src/workspace/hidden_skipped.cpp $'#ifndef NDEBUG\n#include "app/app.h"\n#endif'
build

expect usage 2 "usage: check-layers.sh SRC_DIR BUILD_DIR..." "$tree"
expect as-is 0 "" "$tree" "$product" "$test"
expect missing-src 1 "check-layers: no source directory $work/none" "$work/none" "$product"
mkdir "$work/empty"
expect empty-src 1 "check-layers: $work/empty has no lib folder: not the core's sources" "$work/empty" "$product"
expect missing-build 1 "check-layers: no build folder $work/none" "$tree" "$product" "$work/none"
expect not-a-build 1 "check-layers: $work/empty is not a ninja build folder (no build.ninja)" "$tree" "$work/empty"
cp -R "$root" "$work/other"
expect other-tree 1 "check-layers: $product was configured from $root, whose core is not $work/other/src" \
  "$work/other/src" "$product"

for i in "${!planted[@]}"; do add "src/${planted[i]}" "${texts[i]}"; done
add src/workspace/planted_fragment.inl '#include "app/app.h"'
add src/settings/settings_store.h $'#pragma once\n#include "app/app.h"'
add src/planted_root.h '#pragma once'
add ../elsewhere/planted_outside.h '#pragma once'
for header in "${desktop_headers[@]}"; do add "../desktop/$header" '#pragma once'; done
# A source reached through a link to a file outside src/ is compiled as the area's: both are wrong.
add ../elsewhere/planted_link.cpp '#include "app/app.h"'
ln -s "$work/elsewhere/planted_link.cpp" "$tree/workspace/planted_link.cpp"
names+=(link link)
wanted+=("workspace/planted_link.cpp: compiles a source outside the core: $work/elsewhere/planted_link.cpp"
         "workspace/planted_link.cpp: $app: app/app.h")
# The builds glob the new sources (configuring again) before their generated folders are planted.
for dir in "$product" "$test"; do run "$work/ninja.log" ninja -C "$dir" build.ninja; done
for dir in "$product" "$test"; do
  printf '#pragma once\n#include "app/app.h"\n' >"$dir/generated/corvane/planted.h"
done
# A generated source of the lib target keeps the lib's layer.
printf '#include "command/command.h"\n' >>"$product/generated/version.cpp"
names+=(generated-lib) wanted+=("$product/generated/version.cpp: $lib: command/command.h")
build

output=$("$check" "$tree" "$product" "$test" 2>&1)
status=$?
for i in "${!names[@]}"; do
  problems=()
  grep -qxF -- "${wanted[i]}" <<<"$output" || problems+=("wanted the line: ${wanted[i]}")
  ((status == 1)) || problems+=("the check answered status $status, not 1")
  case_result "${names[i]}" "$output" "${problems[@]}"
done
problems=()
[[ "$output" == "$(printf '%s\n' "${wanted[@]}" | LC_ALL=C sort)" ]] ||
  problems+=("wanted exactly the planted lines")
case_result "nothing-else" "$output" "${problems[@]}"

# What the check cannot judge by.
mv "$test/.ninja_deps" "$work/deps"
expect no-deps-log 1 "check-layers: $test has no dependency log (.ninja_deps): build it first" \
  "$tree" "$product" "$test"
: >"$test/.ninja_deps"
expect empty-deps-log 1 "check-layers: $test has an empty dependency log (.ninja_deps): build it first" \
  "$tree" "$product" "$test"
mv "$work/deps" "$test/.ninja_deps"
add src/workspace/planted_unused.h '#include "app/app.h"'
expect not-opened 1 "check-layers: no object of the core opens $tree/workspace/planted_unused.h: include it where it is used, or remove it" \
  "$tree" "$product"
rm "$tree/workspace/planted_unused.h"
add src/lib/sub/planted_stray.cpp '#include "app/app.h"'
expect not-compiled 1 "check-layers: $product compiles no object from $tree/lib/sub/planted_stray.cpp: build it first, or move it where the build compiles it" \
  "$tree" "$product"
rm -r "$tree/lib/sub"
add src/workspace/planted_new.cpp '#include "app/app.h"'
run "$work/ninja.log" ninja -C "$test" build.ninja
expect no-record 1 "check-layers: $test: no dependency record for src/CMakeFiles/corvane_core.dir/workspace/planted_new.cpp.o (workspace/planted_new.cpp): build it first" \
  "$tree" "$test"
rm "$tree/workspace/planted_new.cpp"
touch "$tree/workspace/gtk/gtk.h"
expect stale 1 "check-layers: $product: src/CMakeFiles/corvane_core.dir/workspace/own_gtk.cpp.o is older than $tree/workspace/gtk/gtk.h: build it first" \
  "$tree" "$product"

((failures == 0))
