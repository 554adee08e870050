# Sourced by the wrapper scripts of the Windows tests: starts a python
# fixture natively and waits until it has written its port file.
#
#   start_fixture PORT_FILE LOG SCRIPT [ARGS]
#
# sets FIXTURE_PID; fails (with the fixture's log) when it does not start.
# stop_fixture ends it.
start_fixture() {
  local ports=$1 log=$2
  shift 2
  python3 "$@" >"$log" 2>&1 &
  FIXTURE_PID=$!
  for _ in $(seq 100); do
    [[ -f "$ports" ]] && return 0
    kill -0 "$FIXTURE_PID" 2>/dev/null || { cat "$log" >&2; return 1; }
    sleep 0.05
  done
  echo "$(basename "$1") did not start" >&2
  return 1
}

stop_fixture() {
  [[ -n "${FIXTURE_PID:-}" ]] || return 0
  kill "$FIXTURE_PID" 2>/dev/null || true
  wait "$FIXTURE_PID" 2>/dev/null || true
}
