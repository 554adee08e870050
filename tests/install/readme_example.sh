#!/usr/bin/env bash
# Builds the host example of README.md against an installed relaycomms (in a
# temporary prefix, through find_package) and runs it against relay serve, so
# the guide cannot go stale. Usage: readme_example.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1 build=$2
work=$(mktemp -d)
serve_pid=
cleanup() {
  [ -n "$serve_pid" ] && kill "$serve_pid" 2>/dev/null && wait "$serve_pid" 2>/dev/null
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
mkdir -p "$work/example"
extract host.cpp >"$work/example/host.cpp"
extract CMakeLists.txt >"$work/example/CMakeLists.txt"
[ -s "$work/example/host.cpp" ] && [ -s "$work/example/CMakeLists.txt" ] ||
  { echo "README.md lacks the marked example files" >&2; exit 1; }

cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S "$work/example" -B "$work/example/build" -G Ninja \
  -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/example/build" >/dev/null

# The pkg-config file describes the same install.
PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig" pkg-config --cflags --libs relaycomms |
  grep -q -- "-lrelaycomms" || { echo "pkg-config does not describe relaycomms" >&2; exit 1; }

"$work/prefix/bin/relay" serve --port 0 >"$work/serve.out" 2>"$work/serve.err" &
serve_pid=$!
for _ in $(seq 100); do
  [ "$(wc -l <"$work/serve.out")" -ge 2 ] && break
  sleep 0.1
done
port=$(sed -n '1s/.*://p' "$work/serve.out")
ca=$(sed -n '2s/.*RELAYCOMMS_CA_FILE=//p' "$work/serve.out")
[ -n "$port" ] && [ -n "$ca" ] || { echo "relay serve did not start" >&2; cat "$work/serve.err" >&2; exit 1; }

out=$(RELAYCOMMS_CA_FILE=$ca timeout 60 "$work/example/build/host" localhost "$port")
echo "$out"
[ "$out" = "<<7>> world" ] || { echo "unexpected example output" >&2; exit 1; }
grep -q '^<<7>> <hello>world</hello>$' "$work/serve.out" ||
  { echo "the server did not receive the example's message" >&2; exit 1; }
