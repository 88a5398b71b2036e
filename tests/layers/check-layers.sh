#!/bin/sh
# Usage: check-layers.sh SRC_DIR. Prints every include of the core that breaks its layers, one line
# "FILE:LINE: what: the include" (FILE relative to SRC_DIR), and fails on one:
#   - no folder but src/app includes src/app (the wiring);
#   - src/lib includes only src/lib, src/command only src/lib and itself;
#   - nothing includes a file outside SRC_DIR (the shells and the native module live there);
#   - nothing includes a GTK, GDK, WebKit, X11, AT-SPI or libsecret header.
# An include is followed as the compiler follows it, whatever its spelling: a quoted name first
# beside the including file, then from SRC_DIR (the core's include directory), an angle one from
# SRC_DIR; a name that lands in no folder of SRC_DIR is a system header. "app/app.h", <app/app.h>
# and "../app/app.h" all name src/app. A missing SRC_DIR, or one without the core's files, fails.
set -u
if [ $# -ne 1 ]; then
    echo "usage: check-layers.sh SRC_DIR" >&2
    exit 2
fi
src=$1
if [ ! -d "$src" ]; then
    echo "check-layers: no source directory $src" >&2
    exit 1
fi
for layer in lib command app; do
    if [ ! -d "$src/$layer" ]; then
        echo "check-layers: $src has no $layer folder: not the core's sources" >&2
        exit 1
    fi
done
# Every file below SRC_DIR, relative to it: the existing ones decide where a quoted name lands.
files=$(cd "$src" && find . -type f | sed 's|^\./||' | LC_ALL=C sort) || exit 1
printf '%s\n' "$files" | (cd "$src" && awk '
# The path with its "." and ".." components resolved; a path that climbs out of SRC_DIR keeps its
# leading "../" components.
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
    result = ""
    for (i = 1; i <= up; i++) result = result "../"
    for (i = 1; i <= depth; i++) result = result (i > 1 ? "/" : "") out[i]
    return result
}
function dir_of(path) { return sub(/\/[^\/]*$/, "", path) ? path : "" }
function first_of(path) { sub(/\/.*/, "", path); return path }
# The file an include names, relative to SRC_DIR; "" for a system header.
function resolve(file, quoted, name,    beside, here) {
    if (quoted) {
        here = dir_of(file)
        beside = normalise((here == "" ? "" : here "/") name)
        if (name ~ /^\.\.?\// || (beside in present)) return beside
    }
    name = normalise(name)
    if ((name in present) || (first_of(name) in folders) || name ~ /^\.\.\//) return name
    return ""
}
# A component of the name that only the desktop toolkits, their X11 and accessibility libraries
# and libsecret use, with or without their versioned include folder.
function desktop_header(name,    n, parts, i) {
    n = split(name, parts, "/")
    for (i = 1; i < n; i++)
        if (parts[i] ~ /^(gtk|gdk|gdk-pixbuf|webkit|webkit2|webkitdom|jsc|JavaScriptCore|X11|xcb|atspi|libsecret)$/ ||
            parts[i] ~ /^(gtk-|gtk\+|gdk-pixbuf-|webkitgtk|webkit2gtk|at-spi|libsecret-)/)
            return 1
    return 0
}
function report(file, number, what, line) {
    printf "%s:%d: %s: %s\n", file, number, what, line
    failed = 1
}
function check(file, number, line,    rest, quoted, end, name, target, layer, from) {
    rest = line
    sub(/^[ \t]*#[ \t]*include(_next)?[ \t]*/, "", rest)
    quoted = substr(rest, 1, 1) == "\""
    if (!quoted && substr(rest, 1, 1) != "<") {
        report(file, number, "an include the check cannot follow", line)
        return
    }
    end = index(substr(rest, 2), quoted ? "\"" : ">")
    if (end == 0) {
        report(file, number, "an include the check cannot follow", line)
        return
    }
    name = substr(rest, 2, end - 1)
    if (desktop_header(name)) report(file, number, "includes a desktop header (GTK, GDK, WebKit, X11, AT-SPI, libsecret)", line)
    target = resolve(file, quoted, name)
    if (target == "") return
    from = first_of(file)
    if (target ~ /^\.\.\//) {
        report(file, number, "includes a file outside the core", line)
        return
    }
    layer = (target ~ /\//) ? first_of(target) : ""
    if (from == "lib" && layer != "lib")
        report(file, number, "src/lib includes only src/lib", line)
    else if (from == "command" && layer != "lib" && layer != "command")
        report(file, number, "src/command includes only src/lib and src/command", line)
    else if (layer == "app" && from != "app")
        report(file, number, "only src/app includes src/app", line)
}
{
    present[$0] = 1
    if ($0 ~ /\//) folders[first_of($0)] = 1
    if ($0 ~ /\.(c|cc|cpp|cxx|h|hh|hpp|hxx|inc|ipp|tpp)$/) sources[++count] = $0
}
END {
    if (count == 0) {
        print "check-layers: no source files" > "/dev/stderr"
        exit 1
    }
    for (i = 1; i <= count; i++) {
        file = sources[i]
        number = 0
        while ((status = (getline line < file)) > 0) {
            number++
            if (line ~ /^[ \t]*#[ \t]*include/) check(file, number, line)
        }
        if (status < 0) report(file, 0, "cannot be read", "")
        close(file)
    }
    exit failed
}')
