#!/usr/bin/env bash
# The README's host example is examples/host/: the guide's two marked blocks
# must be those files byte for byte. Builds the folder against an installed
# relaycomms (a temporary prefix, through find_package) and runs it against
# relay serve, so the guide cannot go stale.
# Usage: readme_example.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1 build=$2
work=$(mktemp -d)
serve_pid=
cleanup() {
  if [ -n "$serve_pid" ]; then kill "$serve_pid" 2>/dev/null || true; wait "$serve_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The README marks each file of the example with an HTML comment naming it,
# followed by one fenced block.
extract() {
  awk -v want="$1" '
    $0 == "<!-- example: " want " -->" { found = 1; next }
    found && /^```/ { if (inside) exit; inside = 1; next }
    inside { print }
  ' "$src/README.md"
}
for f in host.cpp CMakeLists.txt; do
  extract "$f" >"$work/readme-$f"
  [ -s "$work/readme-$f" ] || { echo "README.md lacks the marked example file $f" >&2; exit 1; }
  diff -u "$src/examples/host/$f" "$work/readme-$f" >&2 ||
    { echo "README.md's $f differs from examples/host/$f" >&2; exit 1; }
done

cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S "$src/examples/host" -B "$work/example" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/example" >/dev/null
# The package's controller target was copied beside the host.
[ -f "$work/example/control/IScreenController.so" ] ||
  { echo "the example's build did not copy the controller" >&2; exit 1; }

"$work/prefix/bin/relay" serve --port 0 >"$work/serve.out" 2>"$work/serve.err" &
serve_pid=$!
for _ in $(seq 300); do
  [ "$(wc -l <"$work/serve.out")" -ge 2 ] && break
  sleep 0.1
done
port=$(sed -n '1s/.*://p' "$work/serve.out")
ca=$(sed -n '2s/.*RELAYCOMMS_CA_FILE=//p' "$work/serve.out")
[ -n "$port" ] && [ -n "$ca" ] || { echo "relay serve did not start" >&2; cat "$work/serve.err" >&2; exit 1; }

out=$(RELAYCOMMS_CA_FILE=$ca RELAYCOMMS_LOG="$work/host.log" timeout 60 "$work/example/host" localhost "$port")
echo "$out"
[ "$out" = "<<7>> world" ] || { echo "unexpected example output" >&2; exit 1; }
grep -q '^<<7>> <hello>world</hello>$' "$work/serve.out" ||
  { echo "the server did not receive the example's message" >&2; exit 1; }
# Log lines reach the file only through the controller's sink.
grep -q 'Creating comms critical section' "$work/host.log" ||
  { echo "the example host wrote no log: the module did not find the controller" >&2; exit 1; }
