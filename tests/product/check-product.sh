#!/usr/bin/env bash
# Checks the product build's binaries from outside: none of them carries test code, and the app keeps
# its secrets in the desktop's keyring and trusts only the release update key.
#   check-product.sh PRODUCT_DIR RELEASE_KEY TEST_KEY
# Each failed check prints one line "FAILED: BINARY: what"; the status is 1 when any failed.
set -uo pipefail
dir=$1 release_key=$2 test_key=$3
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
passed=0 failed=0
check() {
  local what=$1; shift
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $what" >&2; fi
}
absent() { ! grep -qaF -- "$1" "$2"; }
present() { grep -qaF -- "$1" "$2"; }

binaries=(corvane corvane-headless corvane-agent)
for name in "${binaries[@]}"; do
  if [[ ! -x "$dir/$name" ]]; then
    echo "no product build in $dir: $name is missing (scripts/build makes it)" >&2
    exit 1
  fi
done

# The driver's harness operations exist only in test builds; their names are read from their sources.
mapfile -t harness_ops < <(sed -n 's/.*table\["\([A-Za-z0-9_]*\)"\].*/\1/p' "$source_dir"/headless/*harness*.cpp | sort -u)
if ((${#harness_ops[@]} == 0)); then
  echo "no harness operations found in $source_dir/headless" >&2
  exit 1
fi

ops_pattern=$(IFS='|'; echo "${harness_ops[*]}")
# The shell's window and tray hooks: the functions that read and drive the tray's and the title
# bar's menus for a test, and the field names of their answers.
shell_hook_symbols='corvane::shell::(TitleBar::(describe|activate)|Tray::(describe|activate)|describe_gtk_menu|activate_gtk_menu_item|GtkShell::(run_[a-z_]*hook|run_test_script|start_test_stdin)|record_for_tests)(\[abi:[a-z0-9]+\])?\('
shell_hook_texts=(menuOpen menuButton iconThemePath stillRunningTold trayShown)
# The seams that set the fault points' errors and actions (the points themselves answer 0 there),
# and those that script the driver's stand-in clipboard.
seam_symbols='corvane::(fault::(set_fault|set_action|clear_faults)|platform::fake::(set_[a-z_]+|service_request|written_clipboard|last_selection_request|change_count))\('
texts=(_for_test "unknown harness operation" corvane-agent-scenario agent-received.jsonl "${shell_hook_texts[@]}"
       CORVANE_TEST_BRIDGE_RECORD CORVANE_TEST_CLOUD_URL CORVANE_TEST_INSTALL_DIR CORVANE_FAULTS CORVANE_KILL_AT_STEP)
# One pass over each binary finds what it holds; the checks below only look the findings up.
declare -A found
lacks() { [[ -z "${found[$1]:-}" ]]; }
for name in "${binaries[@]}"; do
  binary=$dir/$name
  found=()
  # Symbols from the symbol table (absent from a stripped binary) and the dynamic symbols. (Read whole
  # first: grep -q ending a pipe early would fail the pipe.)
  symbols=$({ nm -C "$binary"; nm -CD "$binary"; } 2>/dev/null)
  if grep -qF _for_test <<<"$symbols"; then found[symbol:_for_test]=1; fi
  if grep -qE 'corvane::headless::(register_[a-z_]*harness|HarnessContext)' <<<"$symbols"; then found[symbol:harness]=1; fi
  if grep -qE "$shell_hook_symbols" <<<"$symbols"; then found[symbol:shell]=1; fi
  if grep -qE "$seam_symbols" <<<"$symbols"; then found[symbol:seam]=1; fi
  # The texts anywhere, and the operation names that stand as whole strings (after a byte that
  # cannot continue a name, before a NUL).
  while IFS= read -r text; do found[$text]=1; done < <(
    grep -aoF "${texts[@]/#/-e}" "$binary" | sort -u
    grep -aoP -- "(?<![A-Za-z0-9_])($ops_pattern)(?=\\x00)" "$binary" | sed 's/^/op:/' | sort -u)
  check "$name: no _for_test symbol" lacks symbol:_for_test
  check "$name: no _for_test text" lacks _for_test
  # The harness: its functions, the answer to a harness line, and each operation's name (a short
  # name might be built from immediates instead, so the first two stand for all of them).
  check "$name: no harness symbol" lacks symbol:harness
  check "$name: no harness line" lacks "unknown harness operation"
  for op in "${harness_ops[@]}"; do
    check "$name: no harness operation $op" lacks "op:$op"
  done
  # The runtime's scenario mode: its marker and the file that records every line it receives.
  for text in corvane-agent-scenario agent-received.jsonl; do
    check "$name: no scenario mode ($text)" lacks "$text"
  done
  check "$name: no shell hook symbol" lacks symbol:shell
  check "$name: no test seam symbol" lacks symbol:seam
  for text in "${shell_hook_texts[@]}"; do
    check "$name: no shell hook text $text" lacks "$text"
  done
  for hook in CORVANE_TEST_BRIDGE_RECORD CORVANE_TEST_CLOUD_URL CORVANE_TEST_INSTALL_DIR CORVANE_FAULTS CORVANE_KILL_AT_STEP; do
    check "$name: no test hook $hook" lacks "$hook"
  done
done

# The options and request fields only tests use, in each program that the test build gives them.
declare -A test_options=([corvane]="--test-stdin saveDialog --resource-dir --cloud-url" [corvane-headless]="--cloud-url")
for name in corvane corvane-headless; do
  for hook in ${test_options[$name]}; do
    check "$name: no test hook $hook" absent "$hook" "$dir/$name"
  done
done
app=$dir/corvane
check "corvane: imports libsecret" bash -c "nm -D --undefined-only '$app' | grep -q ' secret_service_'"
check "corvane: trusts the release update key" present "$release_key" "$app"
if [[ "$test_key" != "$release_key" ]]; then
  check "corvane: does not trust the test build's update key" absent "$test_key" "$app"
fi
check "the runtime's script has no scenario" absent corvane-agent-scenario "$dir/resources/agent-runtime/index.js"
check "the build is configured without test hooks" grep -qx 'CORVANE_TEST_HOOKS:BOOL=OFF' "$dir/CMakeCache.txt"
check "the build is optimised" grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' "$dir/CMakeCache.txt"
echo "product: $passed passed, $failed failed"
((failed == 0))
