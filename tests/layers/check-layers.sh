#!/bin/sh
# Usage: check-layers.sh SRC_DIR. Prints every include of the core that breaks its layers, one line
# "FILE:LINE: what: the directive" (FILE relative to SRC_DIR), and fails on one:
#   - no folder but src/app includes src/app (the wiring);
#   - src/lib includes only src/lib, src/command only src/lib and itself;
#   - nothing includes a file outside SRC_DIR (the shells and the native module live beside it);
#   - nothing includes a header of a desktop library (GTK, GDK, WebKit, X11, xcb, AT-SPI, ATK,
#     libsecret, keybinder, AppIndicator), whether the name or the folder it is found in says so.
# The compiler itself reads the sources: every file under SRC_DIR but the build's own CMake files is
# preprocessed on its own, with and without the test hooks, with the core's include folders (SRC_DIR,
# then the folders of the libraries the areas' deps.cmake files add) and -dI, so the check sees each
# directive the preprocessor sees (after comments, a byte order mark, a line continuation; none in
# "#if 0" or a comment) and the file the compiler opened for it, wherever the name pointed. The
# standard headers are left out (-nostdinc): a name found in no folder is one the build generates or
# the system provides, stood in for by an empty file found last, and is judged by its name (a quoted
# one as beside the including file and as from SRC_DIR). A directive whose header that run had
# already opened (#pragma once) shows no file: the include that opened it first is judged instead,
# and breaks a rule whenever the skipped one does.
# A missing SRC_DIR, one without the core's files, or a compiler that cannot run fails.
set -u
if [ $# -ne 1 ]; then
    echo "usage: check-layers.sh SRC_DIR" >&2
    exit 2
fi
if [ ! -d "$1" ]; then
    echo "check-layers: no source directory $1" >&2
    exit 1
fi
for layer in lib command app; do
    if [ ! -d "$1/$layer" ]; then
        echo "check-layers: $1 has no $layer folder: not the core's sources" >&2
        exit 1
    fi
done
src=$(cd "$1" && pwd -P) || exit 1
cxx=${CORVANE_LAYERS_CXX:-g++}
if ! command -v "$cxx" >/dev/null 2>&1; then
    echo "check-layers: no compiler $cxx" >&2
    exit 1
fi
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
trap 'exit 1' HUP INT TERM
mkdir "$work/cwd" "$work/out"

find "$src" -type f ! -name CMakeLists.txt ! -name '*.cmake' -print0 | LC_ALL=C sort -z >"$work/roots"
roots=$(tr -cd '\0' <"$work/roots" | wc -c)
if [ "$roots" -eq 0 ]; then
    echo "check-layers: no source files" >&2
    exit 1
fi

# The library folders the areas add to the core's include path (src/<area>/deps.cmake).
modules=$(cat "$src"/*/deps.cmake 2>/dev/null | tr '\n' ' ' |
    grep -o 'pkg_check_modules *([^)]*)' | sed 's/^pkg_check_modules *(//; s/)$//' |
    awk '{ for (i = 2; i <= NF; i++)
               if ($i !~ /^(REQUIRED|QUIET|IMPORTED_TARGET|GLOBAL|NO_CMAKE_PATH|NO_CMAKE_ENVIRONMENT_PATH)$/) print $i }')
: >"$work/libdirs"
if [ -n "$modules" ]; then
    # shellcheck disable=SC2086
    if ! flags=$(pkg-config --cflags-only-I $modules); then
        echo "check-layers: pkg-config cannot name the include folders of: $modules" >&2
        exit 1
    fi
    # The compiler's own system folders stay out, as the standard headers do.
    system=$("$cxx" -std=c++20 -x c++ -E -v /dev/null 2>&1 >/dev/null |
        sed -n '/^#include <...> search starts here:/,/^End of search list/{s/^ //p}')
    for flag in $flags; do
        dir=${flag#-I}
        [ -d "$dir" ] || continue
        dir=$(cd "$dir" && pwd -P)
        printf '%s\n' "$system" | grep -qxF "$dir" || printf '%s\n' "$dir" >>"$work/libdirs"
    done
fi
set -- -std=c++20 -x c++ -nostdinc -I "$src"
while IFS= read -r dir; do set -- "$@" -isystem "$dir"; done <"$work/libdirs"

# The stand-in folder for names found nowhere, deep enough that a name climbing out with "../"
# still lands inside it.
stub=$work/stub/s/s/s/s/s/s/s/s/s/s/s/s/s/s/s/s
mkdir -p "$stub"
jobs=$(nproc 2>/dev/null || echo 2)
cd "$work/cwd" || exit 1
# The awk functions both readings of the compiler's output share.
paths='
# The path with its "." and ".." components resolved.
function normalise(path,    n, parts, out, depth, up, i, result) {
    n = split(path, parts, "/")
    depth = 0
    up = 0
    for (i = 1; i <= n; i++) {
        if (parts[i] == "" || parts[i] == ".") continue
        if (parts[i] == "..") {
            if (depth > 0) depth--
            else up++
            continue
        }
        out[++depth] = parts[i]
    }
    result = substr(path, 1, 1) == "/" ? "/" : ""
    for (i = 1; i <= up; i++) result = result "../"
    for (i = 1; i <= depth; i++) result = result (i > 1 ? "/" : "") out[i]
    return result
}
# A path as a line marker "# N "PATH" FLAGS" spells it.
function marked(text,    rest, path) {
    rest = text
    sub(/^# [0-9]+ "/, "", rest)
    path = ""
    while (rest != "" && substr(rest, 1, 1) != "\"") {
        if (substr(rest, 1, 1) == "\\") rest = substr(rest, 2)
        path = path substr(rest, 1, 1)
        rest = substr(rest, 2)
    }
    flags = " " substr(rest, 2) " "
    return path
}'

# Every name spelled in a directive gets its stand-in up front; one the compiler finds nowhere all
# the same (a name a macro makes, one in a file outside SRC_DIR) gets one when the compiler stops
# on it, and that source is read again.
xargs -0 -n 64 grep -ohaE '#[[:space:]]*(include|include_next|import)[[:space:]]*("[^"]*"|<[^>]*>)' \
    <"$work/roots" 2>/dev/null | sed -E 's/^[^"<]*["<]//; s/[">]$//' | LC_ALL=C sort -u >"$work/names"
# stand_in: a stand-in for each name on stdin that has none; prints the names it made one for.
stand_in() {
    awk -v stub="$stub" '$0 != "" && $0 !~ /^\// { printf "%s/%s%c", stub, $0, 0 }' |
        xargs -0 sh -c 'for f; do [ -e "$f" ] || printf "%s\0" "$f"; done' sh >"$work/new"
    tr '\0' '\n' <"$work/new" | sed 's|/[^/]*$||' | tr '\n' '\0' | xargs -0 -r mkdir -p 2>/dev/null
    xargs -0 -r touch <"$work/new" 2>/dev/null
    tr '\0' '\n' <"$work/new" | sed "s|^$stub/||"
}
stand_in <"$work/names" >/dev/null
# preprocess TAG FLAG...: each source named on stdin preprocessed on its own with FLAGs, into
# out/TAG.* (and its diagnostics into out/TAG.*.err).
preprocess() {
    tag=$1
    shift
    # shellcheck disable=SC2016
    xargs -0 -r -n 1 -P "$jobs" sh -c 'out=$(mktemp "$0.XXXXXX") || exit 255; "$@" >"$out" 2>"$out.err"; exit 0' \
        "$work/out/$tag" "$cxx" "$@" -idirafter "$stub" -E -dI
}
# read_all TAG FLAG...: preprocess, then again each source the compiler stopped on for a name that
# has a stand-in now.
read_all() {
    preprocess "$@" || exit 1
    while :; do
        stopped=$(grep -l ': fatal error: .*: No such file or directory$' "$work/out/$1".*.err 2>/dev/null)
        [ -n "$stopped" ] || return 0
        added=$(printf '%s\n' "$stopped" | xargs cat |
            sed -n 's/^.*: fatal error: \(.*\): No such file or directory$/\1/p' | LC_ALL=C sort -u | stand_in)
        [ -n "$added" ] || return 0
        printf '%s\n' "$stopped" | while IFS= read -r err; do
            awk "$paths"' { printf "%s%c", marked($0), 0; exit }' "${err%.err}"
            rm -f "$err" "${err%.err}"
        done >"$work/again"
        preprocess "$@" <"$work/again" || exit 1
    done
}
read_all hooks "$@" -DCORVANE_TEST_HOOKS=1 <"$work/roots"
# Without the hooks, only the sources whose run opened a file that names them read differently.
grep -rlZF CORVANE_TEST_HOOKS "$src" | tr '\0' '\n' >"$work/hooked"
cat "$work"/out/hooks.* | awk "$paths"'
    BEGIN { while ((getline line < "'"$work/hooked"'") > 0) named[line] = 1 }
    /^# [0-9]+ "/ {
        path = marked($0)
        if ($0 ~ /^# 0 "/ && path !~ /^</) root = path
        if ((normalise(path) in named) && !(root in printed)) { printed[root] = 1; printf "%s%c", root, 0 }
    }' >"$work/product"
read_all product "$@" -UCORVANE_TEST_HOOKS <"$work/product"
runs=$((roots + $(tr -cd '\0' <"$work/product" | wc -c)))
ls "$work"/out/* | grep -v '\.err$' >"$work/outputs"
# Each file the compiler opened, as itself: a link inside SRC_DIR to a folder outside it is outside.
xargs -d '\n' cat <"$work/outputs" | awk "$paths"'
    /^# [0-9]+ ".* 1( 3)?( 4)?$/ { path = normalise(marked($0)); if (!(path in seen)) { seen[path] = 1; printf "%s%c", path, 0 } }' |
    tee "$work/opened" | xargs -0 -r realpath -m -z -- >"$work/real" || exit 1

awk -v src="$src" -v stub="$work/stub" -v libdirs="$work/libdirs" -v runs_wanted="$runs" -v outputs="$work/outputs" \
    -v opened_list="$work/opened" -v linked="$work/real" "$paths"'
function under(path, dir) { return index(path, dir "/") == 1 }
function dir_of(path) { return sub(/\/[^\/]*$/, "", path) ? path : "" }
function first_of(path) { sub(/\/.*/, "", path); return path }
function shell_quote(s) { gsub(/\047/, "\047\\\047\047", s); return "\047" s "\047" }
# The file itself, links followed, for a path the compiler opened.
function real(path) { return path in reals ? reals[path] : path }
# A component of a path that only the desktop libraries use, with or without their versioned
# include folder; the last one is a file name.
function desktop_path(path,    n, parts, i) {
    n = split(path, parts, "/")
    for (i = 1; i < n; i++)
        if (parts[i] ~ /^(gtk|gdk|gdkx|gdk-pixbuf|webkit|webkit2|webkitdom|jsc|JavaScriptCore|X11|xcb|atspi|atk|libsecret|keybinder|libappindicator|libayatana-appindicator)$/ ||
            parts[i] ~ /^(gtk-|gtk\+|gdk-pixbuf-|webkitgtk|webkit2gtk|javascriptcoregtk|at-spi|atk-|libsecret-|keybinder-|libappindicator|libayatana-appindicator)/)
            return 1
    return parts[n] ~ /^(keybinder\.h|app-indicator\.h)$/
}
function line_of(file, number,    path, text, i, status) {
    if (!(file in read_files)) {
        read_files[file] = 1
        path = src "/" file
        i = 0
        while ((status = (getline text < path)) > 0) lines[file, ++i] = text
        close(path)
    }
    text = lines[file, number]
    if (number == 1) sub(/^\357\273\277/, "", text)
    return text
}
function report(file, number, what,    key) {
    key = file SUBSEP number SUBSEP what
    if (key in reported) return
    reported[key] = 1
    found[++reports] = file ":" number ": " what ": " line_of(file, number)
}
# The layer a file under SRC_DIR belongs to, from its path relative to SRC_DIR.
function layer_of(relative) { return relative ~ /\// ? first_of(relative) : "" }
# The rule an include from FILE into the layer TARGET breaks, or "".
function broken(file, target,    from) {
    from = layer_of(file)
    if (from == "lib" && target != "lib") return "src/lib includes only src/lib"
    if (from == "command" && target != "lib" && target != "command")
        return "src/command includes only src/lib and src/command"
    if (target == "app" && from != "app") return "only src/app includes src/app"
    return ""
}
# A name found nowhere, as it would land once written: beside the including file when quoted, and
# from SRC_DIR.
function judge_name(file, number, quoted, name,    place, what) {
    what = ""
    if (quoted) {
        place = normalise((dir_of(file) == "" ? "" : dir_of(file) "/") name)
        what = place ~ /^\.\.\// ? outside : broken(file, layer_of(place))
    }
    place = normalise(name)
    if (what == "" && place ~ /^\.\.\//) what = outside
    if (what == "" && (layer_of(place) in folders)) what = broken(file, layer_of(place))
    if (what != "") report(file, number, what)
}
function directive(text,    rest) {
    rest = text
    sub(/^#[a-z_]+ /, "", rest)
    pending_quoted = substr(rest, 1, 1) == "\""
    pending_name = substr(rest, 2, length(rest) - 2)
    pending_file = normalise(current)
    pending_line = number
    pending = under(pending_file, src)
    if (pending && desktop_path(pending_name))
        report(substr(pending_file, length(src) + 2), number, desktop)
}
function opened(path,    file, target, i, what) {
    if (!pending) return
    pending = 0
    file = substr(pending_file, length(src) + 2)
    path = normalise(path)
    if (under(path, stub)) {
        judge_name(file, pending_line, pending_quoted, pending_name)
        return
    }
    target = real(path)
    if (under(target, src)) {
        what = broken(file, layer_of(substr(target, length(src) + 2)))
        if (what != "") report(file, pending_line, what)
        return
    }
    for (i = 1; i <= libcount; i++)
        if (under(target, libs[i])) {
            if (desktop_path(substr(target, length(libs[i]) + 2))) report(file, pending_line, desktop)
            return
        }
    report(file, pending_line, outside)
}
function marker(text,    path) {
    number = substr(text, 3, index(substr(text, 3), " ") - 1) + 0
    path = marked(text)
    if (path == "<built-in>") runs++
    if (flags ~ / 1 /) opened(path)
    else if (flags ~ / 2 /) pending = 0
    current = path
}
BEGIN {
    outside = "includes a file outside the core"
    desktop = "includes a desktop header (GTK, GDK, WebKit, X11, xcb, AT-SPI, ATK, libsecret, keybinder, AppIndicator)"
    while ((getline line < libdirs) > 0) libs[++libcount] = line
    close(libdirs)
    RS = "\0"
    while ((getline line < opened_list) > 0 && (getline link < linked) > 0) reals[line] = link
    close(opened_list)
    close(linked)
    RS = "\n"
    cmd = "cd " shell_quote(src) " && find . -mindepth 1 -maxdepth 1 -type d"
    while ((cmd | getline line) > 0) folders[substr(line, 3)] = 1
    close(cmd)
    while ((getline output < outputs) > 0) {
        while ((getline text < output) > 0) {
            if (text ~ /^# [0-9]+ "/) marker(text)
            else {
                if (text ~ /^#(include|include_next|import) ["<]/) directive(text)
                else pending = 0
                number++
            }
        }
        close(output)
        errors = output ".err"
        while ((getline text < errors) > 0) {
            if (!match(text, /:[0-9]+:[0-9]+: (fatal )?error: /)) continue
            if (substr(text, RSTART) !~ /#include|#import|No such file|nested depth|empty filename/) continue
            path = normalise(substr(text, 1, RSTART - 1))
            if (!under(path, src)) continue
            split(substr(text, RSTART + 1), parts, ":")
            report(substr(path, length(src) + 2), parts[1] + 0, "an include the check cannot follow")
        }
        close(errors)
    }
    if (runs != runs_wanted) {
        printf "check-layers: the compiler read %d of %d sources\n", runs, runs_wanted > "/dev/stderr"
        exit 1
    }
    for (i = 1; i <= reports; i++) print found[i]
    exit (reports > 0)
}' >"$work/report"
status=$?
LC_ALL=C sort -t: -k1,1 -k2,2n "$work/report"
exit $status
