#!/usr/bin/env bash
# Checks the product build's binaries from outside.
#   check-product.sh PRODUCT_DIR RELEASE_KEY TEST_KEY
set -uo pipefail
dir=$1 release_key=$2 test_key=$3
passed=0 failed=0
check() {
  local what=$1; shift
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $what" >&2; fi
}
absent() { ! grep -qaF -- "$1" "$2"; }
present() { grep -qaF -- "$1" "$2"; }
app=$dir/corvane
if [[ ! -x "$app" || ! -x "$dir/corvane-headless" ]]; then
  echo "no product build in $dir (scripts/build makes it)" >&2
  exit 1
fi
for hook in --test-stdin CORVANE_TEST_BRIDGE_RECORD CORVANE_TEST_CLOUD_URL CORVANE_TEST_INSTALL_DIR CORVANE_FAULTS saveDialog \
            CORVANE_KILL_AT_STEP --resource-dir; do
  check "the app has no test hook $hook" absent "$hook" "$app"
done
check "the app imports libsecret" bash -c "nm -D --undefined-only '$app' | grep -q ' secret_service_'"
check "the app trusts the release update key" present "$release_key" "$app"
if [[ "$test_key" != "$release_key" ]]; then
  check "the app does not trust the test build's update key" absent "$test_key" "$app"
fi
check "the build is configured without test hooks" grep -qx 'CORVANE_TEST_HOOKS:BOOL=OFF' "$dir/CMakeCache.txt"
check "the build is optimised" grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' "$dir/CMakeCache.txt"
echo "product: $passed passed, $failed failed"
((failed == 0))
