#!/usr/bin/env bash
# Runs the Windows host example under Wine against a native `relay serve` on
# loopback, and checks that the message went both ways and that the module
# found its controller (the log file fills only through it).
#
#   tests/windows/with_relay_serve.sh RELAY HOST_EXE
#
# RELAY is the Linux build's relay (build/bin/relay); without it the test is
# skipped (exit 77), as there is no server to talk to. WINEPREFIX is used as
# set; an emulator other than wine comes from RC_EMULATOR.
set -euo pipefail

relay=$1
exe=$2
if [[ ! -x "$relay" ]]; then
  echo "no native relay at $relay: build the Linux tree first (./run build)" >&2
  exit 77
fi

run=$(mktemp -d /tmp/rc-windows-host.XXXXXX)
"$relay" serve --port 0 >"$run/serve.out" 2>"$run/serve.err" &
serve=$!
cleanup() {
  kill "$serve" 2>/dev/null || true
  wait "$serve" 2>/dev/null || true
  rm -rf "$run"
}
trap cleanup EXIT
for _ in $(seq 300); do
  [[ "$(wc -l <"$run/serve.out")" -ge 2 ]] && break
  kill -0 "$serve" 2>/dev/null || break
  sleep 0.1
done
port=$(sed -n '1s/.*://p' "$run/serve.out")
ca=$(sed -n '2s/.*RELAYCOMMS_CA_FILE=//p' "$run/serve.out")
[[ -n "$port" && -n "$ca" ]] || { echo "relay serve did not start" >&2; cat "$run/serve.err" >&2; exit 1; }

# Wine's Z: drive is the Unix root.
winpath() { echo "Z:${1//\//\\}"; }
export WINEDEBUG=${WINEDEBUG:--all}
status=0
out=$(RELAYCOMMS_CA_FILE=$(winpath "$ca") RELAYCOMMS_LOG=$(winpath "$run/host.log") \
  timeout 120 "${RC_EMULATOR:-wine}" "$exe" localhost "$port" 2>"$run/host.err") || status=$?
out=${out//$'\r'/}
echo "$out"
cat "$run/host.err" >&2
[[ $status -eq 0 ]] || { echo "the host exited with $status" >&2; exit 1; }
expected="connected to localhost:$port
<<7>> world"
[[ "$out" == "$expected" ]] || { printf 'unexpected output; wanted:\n%s\n' "$expected" >&2; exit 1; }
grep -q '^<<7>> <hello>world</hello>$' "$run/serve.out" ||
  { echo "the server did not receive the host's message" >&2; cat "$run/serve.out" >&2; exit 1; }
grep -q 'Creating comms critical section' "$run/host.log" ||
  { echo "the host wrote no log: the module did not find control\\IScreenController.dll" >&2; exit 1; }
