#!/usr/bin/env bash
# The relaycomms demo. For now: the XML document layer. Sample messages are
# parsed and written back by `relay xml` the way the module handles them
# (whole documents from the host, fragments under the root "X" from the wire),
# a value is read by path, and a broken message shows its error text.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-$PWD/build}
RELAY="$BUILD/bin/relay"
SAMPLES=tests/fixtures/xml

fail() { printf 'demo: FAILED: %s\n' "$*" >&2; exit 1; }
step() { printf '\n--- %s\n' "$*"; }

[ -x "$RELAY" ] || fail "$RELAY is missing (run ./run build first)"

step "a host document, compact (as it goes on the wire)"
out=$("$RELAY" xml "$SAMPLES/login.xml") || fail "relay xml could not parse login.xml"
printf '%s\n' "$out"
[[ $out == '<?xml version="1.0"?><!-- login answer --><msg type="login">'* ]] ||
  fail "unexpected compact form of login.xml"

step "the same document, indented"
"$RELAY" xml --indent "$SAMPLES/login.xml" || fail "relay xml --indent failed"

step "reading values by path (decoded)"
name=$("$RELAY" xml --get msg/user/name "$SAMPLES/login.xml") || fail "no msg/user/name"
balance=$("$RELAY" xml --get msg/balance "$SAMPLES/login.xml") || fail "no msg/balance"
printf 'msg/user/name = %s\nmsg/balance   = %s\n' "$name" "$balance"
[ "$name" = "Ann & Bo" ] || fail "msg/user/name decoded to '$name'"

step "a received packet payload: a fragment under the root X"
frag=$("$RELAY" xml --fragment X "$SAMPLES/packet-fragment.xml") || fail "fragment did not parse"
printf '%s\n' "$frag"
again=$(printf '%s' "$frag" | "$RELAY" xml --no-root-tag -) || fail "re-parse of the fragment output failed"
[ "$again" = "$(cat "$SAMPLES/packet-fragment.xml")" ] || fail "fragment did not survive a round trip"
echo "round trip: the payload comes back byte for byte"

step "a broken message is refused with line and column"
set +e
err=$("$RELAY" xml "$SAMPLES/broken.xml" 2>&1 >/dev/null)
rc=$?
set -e
printf 'exit %d: %s\n' "$rc" "$err"
[ "$rc" -eq 1 ] || fail "broken.xml was not refused (exit $rc)"
[[ $err == "Parse error at Line 4, Column 3: "* ]] || fail "unexpected error text: $err"

step "summary"
echo "parsed 3 sample messages, re-emitted them, read 2 values, refused 1 broken message: all as expected"
