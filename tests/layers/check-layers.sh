#!/bin/sh
# Usage: check-layers.sh SRC_DIR. Prints every include that crosses a layer upwards and fails on one:
# src/lib includes only src/lib, src/command only src/lib and itself, and no folder but src/app
# includes src/app.
set -u
src=$1
status=0
report() {
    # $1: the folders to search, $2: the allowed include prefixes (an extended regex)
    found=$(cd "$src" && grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[a-z_]+/' $1 |
        grep -vE "#[[:space:]]*include[[:space:]]+\"($2)/")
    if [ -n "$found" ]; then
        printf '%s\n' "$found"
        status=1
    fi
}
report "lib" "lib"
report "command" "lib|command"
others=$(cd "$src" && ls -d */ | tr -d / | grep -vx app)
found=$(cd "$src" && grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"app/' $others)
if [ -n "$found" ]; then
    printf '%s\n' "$found"
    status=1
fi
exit $status
