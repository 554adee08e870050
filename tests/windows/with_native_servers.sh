#!/usr/bin/env bash
# Runs a Windows test under Wine with tests/windows/native_runner.py beside
# it, so that the servers the test starts (relay serve, nginx, openssl) run
# natively on loopback: they are the Linux tree's programs.
#
#   tests/windows/with_native_servers.sh NATIVE_BIN EXE [ARGS]
#
# NATIVE_BIN is the Linux tree's bin folder (its relay). The runner's port
# reaches the test in RC_TEST_NATIVE_PORT, the folder in RC_TEST_NATIVE_BIN.
# WINEPREFIX is used as set; an emulator other than wine comes from
# RC_EMULATOR.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bin=$(realpath -m "$1")
exe=$2
shift 2
if [[ ! -x "$bin/relay" ]]; then
  echo "no native relay in $bin: build the Linux tree first (./run build)" >&2
  exit 1
fi

run=$(mktemp -d /tmp/rc-native-runner.XXXXXX)
# shellcheck source=start_fixture.sh
source "$here/start_fixture.sh"
cleanup() {
  stop_fixture
  rm -rf "$run"
}
trap cleanup EXIT
start_fixture "$run/port" "$run/log" "$here/native_runner.py" "$run/port"

export WINEDEBUG=${WINEDEBUG:--all}
RC_TEST_NATIVE_PORT=$(cat "$run/port")
export RC_TEST_NATIVE_PORT RC_TEST_NATIVE_BIN=$bin
"${RC_EMULATOR:-wine}" "$exe" "$@"
