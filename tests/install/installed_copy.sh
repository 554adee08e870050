#!/usr/bin/env bash
# An installed copy works like the build tree, wherever the prefix ends up:
# the prefix is installed, then moved, and from its new place
#  - a host compiled with the flags pkg-config prints runs and logs (the
#    module finds the controller in lib/control/, beside itself);
#  - the installed relay packs a location and brings a client up to date
#    from it (the settings store is the controller's), served by nginx with
#    the README's server block.
# Usage: installed_copy.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1 build=$2
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "$*" >&2; exit 1; }

cmake --install "$build" --prefix "$work/first" >/dev/null
mv "$work/first" "$work/moved"
prefix=$work/moved
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig

flags=$(pkg-config --cflags --libs relaycomms)
case "$flags" in *"$work/first"*) fail "pkg-config still names the install-time prefix: $flags" ;; esac
# shellcheck disable=SC2086
c++ -std=c++20 -o "$work/host" "$src/examples/host/host.cpp" $flags ||
  fail "the example does not build with: $flags"

"$prefix/bin/relay" serve --port 0 >"$work/serve.out" 2>"$work/serve.err" &
pids+=($!)
for _ in $(seq 300); do
  [ "$(wc -l <"$work/serve.out")" -ge 2 ] && break
  sleep 0.1
done
port=$(sed -n '1s/.*://p' "$work/serve.out")
ca=$(sed -n '2s/.*RELAYCOMMS_CA_FILE=//p' "$work/serve.out")
[ -n "$port" ] && [ -n "$ca" ] || { cat "$work/serve.err" >&2; fail "relay serve did not start"; }
out=$(RELAYCOMMS_CA_FILE=$ca RELAYCOMMS_LOG="$work/host.log" timeout 60 "$work/host" localhost "$port")
[ "$out" = "<<7>> world" ] || fail "unexpected output of the pkg-config host: $out"
[ ! -e "$work/control" ] || fail "a control/ folder beside the host would hide what is tested"
grep -q 'Creating comms critical section' "$work/host.log" ||
  fail "the pkg-config host wrote no log: the module did not find lib/control/"

# relay pack is built only with libgcab; without it the upgrade half has no
# location to read.
if ! "$prefix/bin/relay" help | grep -q '^  relay pack '; then
  echo "relay pack not built: the installed upgrade is not exercised"
  exit 0
fi
mkdir -p "$work/modules/games" "$work/client"
echo "client module v2" >"$work/modules/games/client.dll"
# The location is served by the README's own nginx snippet, on plain http
# and a free loopback port instead of 443 with certificates.
awk '/^```nginx/ { f = 1; next } f && /^```/ { exit } f' "$src/README.md" >"$work/snippet.conf"
grep -q 'root /srv/relay;' "$work/snippet.conf" || fail "README.md lacks the nginx snippet"
mkdir -p "$work/srv/logs"
# Run as root, nginx's workers read the files as an unprivileged user.
chmod 755 "$work"
hport=
for _ in $(seq 20); do
  try=$((20000 + RANDOM % 30000))
  sed -e "s|listen 443 ssl;|listen 127.0.0.1:$try;|" -e '/ssl_certificate/d' \
      -e "s|root /srv/relay;|root $work/srv;|" "$work/snippet.conf" >"$work/srv/server.conf"
  cat >"$work/srv/nginx.conf" <<CONF
daemon off;
pid $work/srv/nginx.pid;
error_log $work/srv/logs/error.log;
events {}
http {
  access_log off;
  client_body_temp_path $work/srv; proxy_temp_path $work/srv; fastcgi_temp_path $work/srv;
  uwsgi_temp_path $work/srv; scgi_temp_path $work/srv;
  include $work/srv/server.conf;
}
CONF
  nginx -c "$work/srv/nginx.conf" -p "$work/srv" 2>>"$work/srv/logs/start.log" &
  npid=$!
  # The pid file is written once the port is bound; a taken port ends nginx.
  for _ in $(seq 100); do
    [ -s "$work/srv/nginx.pid" ] && break
    kill -0 "$npid" 2>/dev/null || break
    sleep 0.05
  done
  if [ -s "$work/srv/nginx.pid" ] && kill -0 "$npid" 2>/dev/null; then
    pids+=("$npid")
    hport=$try
    break
  fi
  wait "$npid" 2>/dev/null || true
done
[ -n "$hport" ] || { cat "$work/srv/logs/"* >&2; fail "nginx did not start with the README's snippet"; }
"$prefix/bin/relay" pack --section MyGame --base-url "http://127.0.0.1:$hport/live" \
  "$work/modules" "$work/srv/live" >/dev/null
rc=0
"$prefix/bin/relay" upgrade --base "$work/client" --section MyGame \
  --master "http://127.0.0.1:$hport/live/master.cab" --timeout 60 >"$work/upgrade.out" 2>&1 || rc=$?
[ "$rc" -eq 0 ] || { cat "$work/upgrade.out" >&2; fail "installed relay upgrade exited with $rc"; }
cmp -s "$work/modules/games/client.dll" "$work/client/games/client.dll" ||
  { cat "$work/upgrade.out" >&2; fail "installed relay upgrade did not install games/client.dll"; }
echo "installed copy works from a moved prefix"
