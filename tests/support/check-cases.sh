# The report of a check script's self-test, sourced by it (bash): one line per case, and under a
# case that went wrong its problems and what the check printed. `failures` counts those cases.
failures=0

# case_result NAME OUTPUT [PROBLEM...]: the case went right when no problem is given.
case_result() {
  local name=$1 output=$2; shift 2
  if (($# > 0)); then
    failures=$((failures + 1))
    echo "case $name:" >&2
    printf '  %s\n' "$@" >&2
    printf '%s\n' "$output" | sed 's/^/  | /' >&2
  else
    echo "case $name: ok"
  fi
}
