#!/usr/bin/env bash
# ./run test's last line adds up every stage (each one on the line
# before) and its exit status follows it. The stages' builds and ctest runs are replaced by stand-ins that print
# what ctest prints; everything else is the script's own code.
# Usage: run_summary_test.sh SOURCE_DIR
set -euo pipefail
src=$1
failures=0

# check NAME EXPECTED_LINE EXPECTED_STATUS BUILDS TESTS
#   BUILDS: four 0/1 build results (normal asan tsan fuzz)
#   TESTS: four "passed:failed:rc" or "none:rc" (no count printed)
check() {
  local name=$1 want=$2 wantStatus=$3 builds=$4 tests=$5 got status=0
  got=$(
    # shellcheck source=/dev/null
    source "$src/run"
    read -r -a b <<<"$builds"
    read -r -a t <<<"$tests"
    setup() { :; }
    say() { :; }
    build() { return "${b[0]}"; }
    build_asan() { return "${b[1]}"; }
    build_tsan() { return "${b[2]}"; }
    build_fuzz() { return "${b[3]}"; }
    fake() {
      IFS=: read -r p f rc <<<"$1"
      if [ "$p" = none ]; then echo "No tests were found!!!"; return "$f"; fi
      echo "$(( (p + f) ? 100 * p / (p + f) : 100 ))% tests passed, $f tests failed out of $((p + f))"
      return "$rc"
    }
    test_normal() { fake "${t[0]}"; }
    test_asan() { fake "${t[1]}"; }
    test_tsan() { fake "${t[2]}"; }
    test_fuzz() { fake "${t[3]}"; }
    cmd_test | tail -2
    exit "${PIPESTATUS[0]}"
  ) || status=$?
  if [ "$got" != "$want" ] || [ "$status" != "$wantStatus" ]; then
    echo "$name:" >&2
    echo "  want [$want] status $wantStatus" >&2
    echo "  got  [$got] status $status" >&2
    failures=$((failures + 1))
  fi
}

check "all pass" \
  "stages: normal: 120 passed, 0 failed; asan+ubsan: 120 passed, 0 failed; tsan: 50 passed, 0 failed; fuzz: 10 passed, 0 failed"$'\n'"tests: 300 passed, 0 failed" \
  0 "0 0 0 0" "120:0:0 120:0:0 50:0:0 10:0:0"
# A failing stage does not stop the later ones, and the status says so.
check "failure in the middle" \
  "stages: normal: 120 passed, 0 failed; asan+ubsan: 117 passed, 3 failed; tsan: 50 passed, 0 failed; fuzz: 10 passed, 0 failed"$'\n'"tests: 297 passed, 3 failed" \
  1 "0 0 0 0" "120:0:0 117:3:8 50:0:0 10:0:0"
check "a tree that does not build" \
  "stages: normal: 120 passed, 0 failed; asan+ubsan: 50 passed, 0 failed; tsan: 0 passed, 0 failed; fuzz: did not build"$'\n'"tests: 170 passed, 1 failed" \
  1 "0 0 0 1" "120:0:0 50:0:0 0:0:0 10:0:0"
check "ctest fails without a count" \
  "stages: normal: 120 passed, 0 failed; asan+ubsan: 0 passed, 1 failed (ctest exited with 8); tsan: 0 passed, 0 failed; fuzz: 10 passed, 0 failed"$'\n'"tests: 130 passed, 1 failed" \
  1 "0 0 0 0" "120:0:0 none:8 0:0:0 10:0:0"

[ "$failures" -eq 0 ] || exit 1
echo "summary line checked"
