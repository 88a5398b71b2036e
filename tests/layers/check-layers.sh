#!/usr/bin/env bash
# Usage: check-layers.sh SRC_DIR BUILD_DIR...
# Judges the core's layers from what the builds themselves recorded: the dependency log of each
# BUILD_DIR (a ninja build configured from the tree holding SRC_DIR) names every file each compile
# opened, whatever the flags, the macros or the spelling of the include.
# Every object of the core (one whose source the build names under SRC_DIR, or one of a target that
# SRC_DIR's CMakeLists.txt defines) is judged by the areas of its source: the folder the build took
# it from, and the folder of the file itself with links followed; a generated source takes its
# target's layer (lib, command, app, or that of any other area). Each file it opened is judged by its
# real path. One line "FILE: what: OPENED" is printed for each object and rule it breaks, naming the
# first file it opened that breaks it (FILE and OPENED relative to SRC_DIR when inside it):
#   - no folder but src/app includes src/app (the wiring);
#   - src/lib includes only src/lib, src/command only src/lib and itself;
#   - nothing includes a file outside SRC_DIR (the shells and the native module live beside it) but
#     the build's own generated folder and the compiler's and the libraries' include folders;
#   - nothing includes a header of a desktop library (GTK, GDK, WebKit, X11, xcb, AT-SPI, ATK,
#     libsecret, keybinder, AppIndicator), whether the name or a folder of its real path says so;
#   - no object of the core is compiled from a file outside SRC_DIR and the generated folder.
# The log is a flat list in the order the compiler opened the files, so a header that breaks a rule
# is reported under each source that opens it, with the header named.
# The check fails, saying why, when a build folder is missing, is not a ninja build of this tree,
# has no or an empty dependency log, has no record for an object of the core or one older than a
# file it opened or naming a file that is gone (build it first), or compiles no object from a
# source under SRC_DIR, or when no object of the core in any build opens a header under SRC_DIR
# (a file the build ignores is one whose includes nobody judges).
set -uo pipefail
if (($# < 2)); then
  echo "usage: check-layers.sh SRC_DIR BUILD_DIR..." >&2
  exit 2
fi
fail() {
  echo "check-layers: $*" >&2
  exit 1
}
[[ -d "$1" ]] || fail "no source directory $1"
for layer in lib command app; do
  [[ -d "$1/$layer" ]] || fail "$1 has no $layer folder: not the core's sources"
done
src=$(cd "$1" && pwd -P) || exit 1
shift
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT

# Every source under SRC_DIR, a link included: each one must be compiled by every build.
(cd "$src" && find . -name '*.cpp' ! -type d -print0) | LC_ALL=C sort -z | sed -z 's|^\./||' >"$work/sources"
[[ -s "$work/sources" ]] || fail "no source files under $src"
# Every other file under SRC_DIR but the build's own, with its real path: each one must be opened by
# an object of the core in some build.
(cd "$src" && find . ! -type d ! -name '*.cpp' ! -name CMakeLists.txt ! -name '*.cmake' -print0) |
  LC_ALL=C sort -z | sed -z 's|^\./||' >"$work/headers"
(cd "$src" && xargs -0 -r realpath -m -z --) <"$work/headers" >"$work/headers.real" || exit 1

# Each build folder is a ninja build of this tree with a dependency log, before any is read.
dirs=()
for dir in "$@"; do
  [[ -d "$dir" ]] || fail "no build folder $dir"
  dir=$(cd "$dir" && pwd -P) || exit 1
  [[ -f "$dir/build.ninja" && -f "$dir/CMakeCache.txt" ]] || fail "$dir is not a ninja build folder (no build.ninja)"
  home=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$dir/CMakeCache.txt")
  [[ -n "$home" && "$(realpath -m -- "$home/$(basename "$src")")" == "$src" ]] ||
    fail "$dir was configured from ${home:-an unknown tree}, whose core is not $src"
  [[ -e "$dir/.ninja_deps" ]] || fail "$dir has no dependency log (.ninja_deps): build it first"
  [[ -s "$dir/.ninja_deps" ]] || fail "$dir has an empty dependency log (.ninja_deps): build it first"
  dirs+=("$dir")
done

# read_build INDEX DIR: the build's records into $work/b.INDEX.* (see the judge below).
read_build() {
  local i=$1 dir=$2 home
  home=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$dir/CMakeCache.txt")
  printf '%s\n%s\n%s\n' "$dir" "$home" "$(realpath -m -- "$dir/generated")" >"$work/b.$i.where"

  # The compile steps: "object TAB target TAB source" and "object TAB include-folder" lines (the
  # folders the build gives the compile, in its include flags or its other flags).
  awk -v home="$home" -v srcname="$(basename "$src")" '
    function unescape(s) { gsub(/\001/, "$", s); gsub(/\002/, " ", s); gsub(/\003/, ":", s); return s }
    /^build / {
      obj = ""
      line = substr($0, 7)
      gsub(/\$\$/, "\001", line); gsub(/\$ /, "\002", line); gsub(/\$:/, "\003", line)
      colon = index(line, ": ")
      if (!colon) next
      n = split(substr(line, colon + 2), rest, " ")
      if (rest[1] !~ /^(C|CXX)_COMPILER__/ || n < 2) next
      obj = unescape(substr(line, 1, colon - 1))
      target = ""
      if (index(obj, srcname "/CMakeFiles/") == 1) {
        target = substr(obj, length(srcname) + 13)
        sub(/\.dir\/.*/, "", target)
      }
      printf "E\t%s\t%s\t%s\n", obj, target, unescape(rest[2])
      next
    }
    obj != "" && /^  (INCLUDES|FLAGS) = / {
      line = substr($0, index($0, " = ") + 3)
      n = split(line, words, " ")
      for (k = 1; k <= n; k++) {
        word = words[k]
        if (word ~ /^-(I|isystem|iquote|idirafter)$/) { word = words[++k] }
        else if (!sub(/^-(I|isystem|iquote|idirafter)/, "", word)) continue
        gsub(/"/, "", word)
        printf "I\t%s\t%s\n", obj, word
      }
    }
    /^[^ ]/ && !/^build / { obj = "" }' "$dir/build.ninja" >"$work/b.$i.steps"
  grep -q '^E' "$work/b.$i.steps" || fail "$dir compiles nothing"

  # The record of every compile: "object TAB mtime TAB state" then "object TAB opened-file" lines.
  if ! (cd "$dir" && ninja -t deps) >"$work/b.$i.log" 2>"$work/b.$i.err"; then
    fail "ninja cannot read the dependency log of $dir: $(cat "$work/b.$i.err")"
  fi
  awk '
    /^[^ ].*: #deps [0-9]+, deps mtime [0-9]+ \((VALID|STALE)\)$/ {
      obj = $0; sub(/: #deps [0-9]+, deps mtime .*$/, "", obj)
      state = $NF; gsub(/[()]/, "", state)
      printf "R\t%s\t%s\t%s\n", obj, $(NF - 1), state
      next
    }
    /^    / && obj != "" { printf "D\t%s\t%s\n", obj, substr($0, 5); next }
    { obj = "" }' "$work/b.$i.log" >"$work/b.$i.deps"

  # The compiler's own include folders, asked of the compilers the build uses.
  for compiler in "$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$dir/CMakeCache.txt") -xc++" \
                  "$(sed -n 's/^CMAKE_C_COMPILER:[A-Z]*=//p' "$dir/CMakeCache.txt") -xc"; do
    [[ "$compiler" == " "* ]] && continue
    # shellcheck disable=SC2086
    $compiler -E -v /dev/null 2>&1 >/dev/null |
      sed -n '/^#include .* search starts here:/,/^End of search list/{s/^ //p}' | sed 's/ (framework directory)$//'
  done | sed 's/^/C\t/' >>"$work/b.$i.steps"
  grep -q '^C' "$work/b.$i.steps" || fail "the compiler of $dir names no include folder"

  # Every path named above, with its real path beside it (relative ones are the build folder's).
  awk -F'\t' '$1 == "D" { print $3 }' "$work/b.$i.deps" >"$work/b.$i.names"
  awk -F'\t' '$1 == "E" { print $4 } $1 == "I" { print $3 } $1 == "C" { print $2 }' "$work/b.$i.steps" >>"$work/b.$i.names"
  LC_ALL=C sort -u "$work/b.$i.names" | tr '\n' '\0' >"$work/b.$i.paths"
  (cd "$dir" && xargs -0 -r realpath -m -z --) <"$work/b.$i.paths" >"$work/b.$i.real" || fail "cannot resolve the paths of $dir"
  # The modification time of each file opened, to tell a record older than a file it names.
  tr '\0' '\n' <"$work/b.$i.real" | LC_ALL=C sort -u | tr '\n' '\0' |
    xargs -0 -r stat -c '%.9Y %n' -- 2>/dev/null | sed 's/^\([0-9]*\)\.\([0-9]*\) /\1\2\t/' >"$work/b.$i.times"
}

builds=0
for dir in "${dirs[@]}"; do
  read_build "$builds" "$dir"
  builds=$((builds + 1))
done

awk -v src="$src" -v work="$work" -v builds="$builds" -v sources="$work/sources" '
function under(path, dir) { return index(path, dir "/") == 1 }
function inside(path) { return substr(path, length(src) + 2) }
function first_of(path) { sub(/\/.*/, "", path); return path }
function shown(path) { return under(path, src) ? inside(path) : path }
function real(path) { return path in reals ? reals[path] : path }
# A folder of a path that only the desktop libraries use, with or without their versioned include
# folder; the last component is a file name.
function desktop_path(path,    n, parts, i) {
    n = split(path, parts, "/")
    for (i = 1; i < n; i++)
        if (parts[i] ~ /^(gtk|gdk|gdkx|gdk-pixbuf|webkit|webkit2|webkitdom|jsc|JavaScriptCore|X11|xcb|atspi|atk|libsecret|keybinder|libappindicator|libayatana-appindicator)$/ ||
            parts[i] ~ /^(gtk-|gtk\+|gdk-pixbuf-|webkitgtk|webkit2gtk|javascriptcoregtk|at-spi|atk-|libsecret-|keybinder-|libappindicator|libayatana-appindicator)/)
            return 1
    return parts[n] ~ /^(keybinder\.h|app-indicator\.h)$/
}
# The rule an object of the layer FROM breaks by opening a file of the layer TARGET, or "".
function broken(from, target) {
    if (from == "lib" && target != "lib") return "src/lib includes only src/lib"
    if (from == "command" && target != "lib" && target != "command")
        return "src/command includes only src/lib and src/command"
    if (target == "app" && from != "app") return "only src/app includes src/app"
    return ""
}
# One line for each object and rule it breaks, naming the first file it opened that breaks it.
function report(file, what, opened) {
    if ((file SUBSEP what) in found) return
    found[file SUBSEP what] = file ": " what ": " opened
}
function fault(text) { faults[text] = 1 }
function load_reals(b,    file, names, line, name) {
    split("", reals)
    RS = "\0"
    names = work "/b." b ".paths"
    file = work "/b." b ".real"
    while ((getline name < names) > 0 && (getline line < file) > 0) reals[name] = line
    close(names)
    close(file)
    RS = "\n"
}
# Whether PATH is a file the object OBJ may open from outside SRC_DIR: one in a folder the compiler
# searches by itself or that the build gave the object, but for a folder of the tree or a build.
function searched(obj, path,    n, dirs, k, d) {
    if (!(path in system_file)) {
        system_file[path] = 0
        for (d in compiler_dirs) if (under(path, d)) system_file[path] = 1
    }
    if (system_file[path]) return 1
    n = split(obj_dirs[obj], dirs, SUBSEP)
    for (k = 2; k <= n; k++) if (under(path, dirs[k])) return 1
    return 0
}
function judge(b,    file, line, f, obj, dir, home, generated, srcname, named, source, from, layer,
               area, dep, target, what, rel, n, froms, k, d, text) {
    file = work "/b." b ".where"
    getline dir < file; getline home < file; getline generated < file
    close(file)
    srcname = src; sub(/.*\//, "", srcname)
    load_reals(b)
    split("", steps); split("", obj_dirs); split("", compiler_dirs); split("", records); split("", compiled)
    split("", times); split("", system_file); split("", step_target)
    file = work "/b." b ".times"
    while ((getline line < file) > 0) { split(line, f, "\t"); times[f[2]] = f[1] }
    close(file)
    file = work "/b." b ".steps"
    while ((getline line < file) > 0) {
        split(line, f, "\t")
        if (f[1] == "C") compiler_dirs[real(f[2])] = 1
        else if (f[1] == "E") { steps[f[2]] = f[4]; step_target[f[2]] = f[3] }
        else if (f[1] == "I") {
            d = real(f[3])
            # The tree and the builds never count as a library folder: the core reaches none of
            # their files but its own and the generated ones.
            if (!under(d "/", root) && !under(d "/", dir) && !under(d "/", src)) obj_dirs[f[2]] = obj_dirs[f[2]] SUBSEP d
        }
    }
    close(file)
    # The objects of the core and the layers each is judged as.
    for (obj in steps) {
        source = steps[obj]
        named = index(source, home "/" srcname "/") == 1 ? substr(source, length(home) + length(srcname) + 3) : ""
        if (named == "" && step_target[obj] == "") continue
        split("", from)
        if (named != "") { from[first_of(named)] = 1; compiled[named] = 1 }
        source = real(source)
        if (under(source, src)) from[first_of(inside(source))] = 1
        else if (!under(source, generated)) report(named != "" ? named : source, "compiles a source outside the core", source)
        if (step_target[obj] ~ /^corvane_(lib|command|app)$/) from[substr(step_target[obj], 9)] = 1
        else if (step_target[obj] != "") from["core"] = 1
        text = ""
        for (layer in from) text = text " " layer
        core[obj] = substr(text, 2)
        label[obj] = named != "" ? named : shown(source)
        own[obj] = source
    }
    # Each record of an object of the core, and each file it opened.
    file = work "/b." b ".deps"
    while ((getline line < file) > 0) {
        split(line, f, "\t")
        obj = f[2]
        if (!(obj in core)) continue
        if (f[1] == "R") {
            records[obj] = 1
            if (f[4] != "VALID") fault(dir ": the record of " obj " does not match the object: build it first")
            stamp[obj] = f[3]
            continue
        }
        dep = real(f[3])
        seen[dep] = 1
        if (!(dep in times)) fault(dir ": " obj " was built from " dep ", which is gone: build it first")
        else if (sprintf("%24s", times[dep]) > sprintf("%24s", stamp[obj]))
            fault(dir ": " obj " is older than " dep ": build it first")
        if (dep == own[obj]) continue
        if (under(dep, src)) {
            area = index(inside(dep), "/") ? first_of(inside(dep)) : ""
            n = split(core[obj], froms, " ")
            for (k = 1; k <= n; k++) {
                what = broken(froms[k], area)
                if (what != "") report(label[obj], what, inside(dep))
            }
        } else if (under(dep, generated)) {
            continue
        } else if (under(dep, root) || under(dep, dir)) {
            report(label[obj], outside, dep)
        } else if (desktop_path(dep)) {
            report(label[obj], desktop, dep)
        } else if (!searched(obj, dep)) {
            report(label[obj], outside, dep)
        }
    }
    close(file)
    for (obj in core)
        if (!(obj in records)) fault(dir ": no dependency record for " obj " (" label[obj] "): build it first")
    for (rel in all_sources)
        if (!(rel in compiled)) fault(dir " compiles no object from " src "/" rel ": build it first, or move it where the build compiles it")
    split("", core); split("", label); split("", own); split("", stamp)
}
BEGIN {
    outside = "includes a file outside the core"
    desktop = "includes a desktop header (GTK, GDK, WebKit, X11, xcb, AT-SPI, ATK, libsecret, keybinder, AppIndicator)"
    root = src; sub(/\/[^\/]*$/, "", root)
    RS = "\0"
    while ((getline line < sources) > 0) all_sources[line] = 1
    close(sources)
    RS = "\n"
    for (b = 0; b < builds; b++) judge(b)
    RS = "\0"
    file = work "/headers"
    while ((getline line < file) > 0 && (getline path < (file ".real")) > 0)
        if (!(path in seen))
            fault("no object of the core opens " src "/" line ": include it where it is used, or remove it")
    RS = "\n"
    n = 0
    for (text in faults) { print "check-layers: " text | "LC_ALL=C sort >&2"; n++ }
    if (n > 0) exit 1
    n = 0
    for (text in found) { print found[text]; n++ }
    exit n > 0
}' >"$work/report"
status=$?
LC_ALL=C sort "$work/report"
exit $status
