#!/usr/bin/env bash
# Runs the product check against copies of the product directory in which one file is swapped for a
# program that carries test code (a small one made for this, or the test build's own binary), and
# requires it to fail for that file and for no other.
#   check-product-test.sh CHECK PRODUCT_DIR RELEASE_KEY TEST_KEY BAD_SYMBOL BAD_HARNESS BAD_SCENARIO
#                         BAD_SHELL_HOOK BAD_OPTION TEST_APP TEST_DRIVER TEST_RUNTIME
set -uo pipefail
check=$1 product=$2 release_key=$3 test_key=$4 bad_symbol=$5 bad_harness=$6 bad_scenario=$7
bad_shell_hook=$8 bad_option=$9 test_app=${10} test_driver=${11} test_runtime=${12}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$(dirname "${BASH_SOURCE[0]}")/../support/check-cases.sh"

# A release build may be stripped: the exported function then shows among the dynamic symbols only.
strip -o "$work/bad-symbol-stripped" "$bad_symbol" || exit 1
if nm "$work/bad-symbol-stripped" >/dev/null 2>&1 && nm "$work/bad-symbol-stripped" | grep -q _for_test; then
  echo "strip left the symbol table in place" >&2
  exit 1
fi
strip -o "$work/bad-shell-hook-stripped" "$bad_shell_hook" || exit 1
printf '#corvane-agent-scenario\n{"step":"read"}\n' >"$work/scenario.js"

# A product directory whose files link to the real build's.
make_product() {
  local to=$1
  mkdir -p "$to/resources/agent-runtime"
  for f in corvane corvane-headless corvane-agent CMakeCache.txt resources/agent-runtime/index.js; do
    ln -s "$product/$f" "$to/$f"
  done
}

# case NAME FILE REPLACEMENT EXPECTED_LINE...: FILE (empty: none) is replaced by REPLACEMENT; the
# check must print every expected line, and any other failure must be about FILE itself.
run_case() {
  local name=$1 file=$2 replacement=$3; shift 3
  local dir=$work/$name
  make_product "$dir"
  if [[ -n "$file" ]]; then
    rm "$dir/$file"
    cp "$replacement" "$dir/$file"
  fi
  local output status
  output=$("$check" "$dir" "$release_key" "$test_key" 2>&1)
  status=$?
  local problems=()
  if (($# == 0)); then
    ((status == 0)) || problems+=("the check failed on the product build as it is")
  else
    ((status == 1)) || problems+=("the check answered status $status, not 1")
  fi
  local line
  for line in "$@"; do
    grep -qxF -- "FAILED: $line" <<<"$output" || problems+=("missing: FAILED: $line")
  done
  while IFS= read -r line; do
    [[ -n "$line" ]] || continue
    local expected=0 wanted
    for wanted in "$@"; do [[ "$line" == "FAILED: $wanted" ]] && expected=1; done
    if ((expected == 0)) && [[ -z "$file" || "$line" != "FAILED: $file: "* ]]; then
      problems+=("unexpected: $line")
    fi
  done < <(grep '^FAILED: ' <<<"$output")
  case_result "$name" "$output" "${problems[@]}"
}

run_case as-built "" ""
run_case runtime-symbol corvane-agent "$bad_symbol" \
  "corvane-agent: no _for_test symbol" "corvane-agent: no _for_test text"
run_case app-stripped-symbol corvane "$work/bad-symbol-stripped" \
  "corvane: no _for_test symbol" "corvane: no _for_test text"
run_case app-shell-hook corvane "$bad_shell_hook" \
  "corvane: no shell hook symbol" "corvane: no shell hook text menuOpen"
run_case app-stripped-shell-hook corvane "$work/bad-shell-hook-stripped" \
  "corvane: no shell hook symbol" "corvane: no shell hook text menuOpen"
run_case driver-harness corvane-headless "$bad_harness" "corvane-headless: no harness operation set_task"
run_case driver-option corvane-headless "$bad_option" "corvane-headless: no test hook --cloud-url"
run_case app-option corvane "$bad_option" "corvane: no test hook --test-stdin" "corvane: no test hook --cloud-url"
run_case app-harness corvane "$bad_harness" "corvane: no harness operation set_task"
run_case runtime-scenario corvane-agent "$bad_scenario" "corvane-agent: no scenario mode (corvane-agent-scenario)"
run_case driver-scenario corvane-headless "$bad_scenario" "corvane-headless: no scenario mode (corvane-agent-scenario)"
run_case script-scenario resources/agent-runtime/index.js "$work/scenario.js" "the runtime's script has no scenario"
# The test build's binaries, which have all of it.
run_case test-app corvane "$test_app" "corvane: no _for_test symbol" "corvane: no test hook --test-stdin" \
  "corvane: no shell hook symbol" "corvane: no shell hook text menuOpen" "corvane: no shell hook text stillRunningTold" \
  "corvane: no test seam symbol"
run_case test-driver corvane-headless "$test_driver" \
  "corvane-headless: no _for_test symbol" "corvane-headless: no harness symbol" "corvane-headless: no harness line" \
  "corvane-headless: no test seam symbol" "corvane-headless: no test hook --cloud-url"
run_case test-runtime corvane-agent "$test_runtime" \
  "corvane-agent: no scenario mode (corvane-agent-scenario)" "corvane-agent: no scenario mode (agent-received.jsonl)"

((failures == 0))
