#!/usr/bin/env bash
# The relaycomms demo: the whole job of the module on loopback.
#
# It starts two `relay serve` game servers (one sending compressed replies),
# an nginx web server with a throwaway CA, publishes an upgrade location with
# `relay pack`, and runs `relay demo`, a host that loads librelaycomms.so
# through its exports: messages over TLS, a filter, a web page whose address
# uses a substitution, and an upgrade while another process holds one module
# file open. `relay finish-pending` then completes the upgrade. Every step
# prints one summary line; the first failure stops the demo with
# "demo: step N (name) failed: why" and a non-zero exit.
#
# DEMO_DIR names the work folder (default: a new folder under $TMPDIR); it is
# kept afterwards so the module's log can be read.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-$PWD/build}
BIN="$BUILD/bin"
RELAY="$BIN/relay"
NGINX=${NGINX:-/usr/sbin/nginx}
SECTION=DemoGame

STEP=0
NAME=""
PIDS=()

begin() { STEP=$((STEP + 1)); NAME=$1; }
ok() { printf '%2d  %-19s ok: %s\n' "$STEP" "$NAME" "$*"; }
fail() {
  printf 'demo: step %d (%s) failed: %s\n' "$STEP" "$NAME" "$*" >&2
  [ -n "${WORK:-}" ] && printf 'demo: the work folder %s is kept for inspection\n' "$WORK" >&2
  exit 1
}

# Stops the processes this script started, by their ids, and waits for them.
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null; done
  PIDS=()
}
trap cleanup EXIT
trap 'exit 130' INT TERM

forget_pid() {
  local keep=() p
  for p in "${PIDS[@]}"; do [ "$p" = "$1" ] || keep+=("$p"); done
  PIDS=("${keep[@]}")
}

# wait_for SECONDS COMMAND...: polls every 50 ms.
wait_for() {
  local tries=$(($1 * 20)); shift
  while [ "$tries" -gt 0 ]; do
    "$@" && return 0
    sleep 0.05
    tries=$((tries - 1))
  done
  return 1
}
accepts() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
has_lines() { [ -f "$1" ] && [ "$(wc -l <"$1")" -ge "$2" ]; }

[ -x "$RELAY" ] || { echo "demo: $RELAY is missing (run ./run build first)" >&2; exit 1; }

if [ -n "${DEMO_DIR:-}" ]; then
  # Only a folder an earlier demo made is emptied: DEMO_DIR may be mistyped.
  if [ -d "$DEMO_DIR" ] && [ -n "$(ls -A "$DEMO_DIR")" ] && [ ! -f "$DEMO_DIR/.relaycomms-demo" ]; then
    echo "demo: DEMO_DIR=$DEMO_DIR is not empty and was not made by the demo; not touching it" >&2
    exit 1
  fi
  rm -rf "$DEMO_DIR" && mkdir -p "$DEMO_DIR" || { echo "demo: cannot make $DEMO_DIR" >&2; exit 1; }
  WORK=$(cd "$DEMO_DIR" && pwd)
  : >"$WORK/.relaycomms-demo"
else
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/relaycomms-demo.XXXXXX") || { echo "demo: mktemp failed" >&2; exit 1; }
fi
LOG="$WORK/relaycomms.log"
export RELAYCOMMS_LOG="$LOG"
echo "relaycomms demo in $WORK"

# --- 1. the XML layer the messages are made of
begin "xml"
name=$("$RELAY" xml --get msg/user/name tests/fixtures/xml/login.xml) || fail "relay xml could not read login.xml"
[ "$name" = "Ann & Bo" ] || fail "msg/user/name decoded to '$name'"
err=$("$RELAY" xml tests/fixtures/xml/broken.xml 2>&1 >/dev/null) && fail "broken.xml was accepted"
ok "relay xml read msg/user/name = \"$name\" and refused broken.xml (${err%%:*})"

# --- 2. a throwaway CA and a certificate for the web server
begin "ca"
CA="$WORK/ca"
mkdir -p "$CA"
{
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$CA/ca.key" \
    -out "$CA/ca.pem" -days 2 -subj "/CN=relaycomms demo CA" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign &&
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$CA/server.key" \
    -out "$CA/server.csr" -subj /CN=127.0.0.1 &&
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\n' \
    >"$CA/server.ext" &&
  openssl x509 -req -in "$CA/server.csr" -CA "$CA/ca.pem" -CAkey "$CA/ca.key" -CAcreateserial \
    -out "$CA/server.pem" -days 2 -extfile "$CA/server.ext"
} >"$CA/openssl.log" 2>&1 || fail "openssl: $(tail -n 1 "$CA/openssl.log")"
# One trust file for everything the host talks to: this CA and those of the
# game servers (added below).
TRUST="$WORK/trusted-cas.pem"
cp "$CA/ca.pem" "$TRUST"
export RELAYCOMMS_CA_FILE="$TRUST"
ok "CA and server certificate for 127.0.0.1 in $CA"

# --- 3. the game servers: one sends compressed replies, one plain
begin "relay-serve"
# start_serve TAG ARGS...: sets PORT_<TAG>; the CA is trusted.
start_serve() {
  local tag=$1; shift
  local out="$WORK/serve-$tag.out"
  "$RELAY" serve --port 0 "$@" >"$out" 2>"$WORK/serve-$tag.err" &
  PIDS+=($!)
  wait_for 10 has_lines "$out" 2 || fail "relay serve $* printed no port and CA: $(head -c 300 "$WORK/serve-$tag.err")"
  local port ca
  port=$(sed -n '1s/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$out")
  ca=$(sed -n '2s/.*RELAYCOMMS_CA_FILE=\(.*\)$/\1/p' "$out")
  [ -n "$port" ] && [ -f "$ca" ] || fail "unexpected first lines of relay serve: $(head -n 2 "$out")"
  cat "$ca" >>"$TRUST"
  printf -v "PORT_$tag" '%s' "$port"
}
start_serve compressed --compress
start_serve plain
ok "relay serve --compress on 127.0.0.1:$PORT_compressed, relay serve on 127.0.0.1:$PORT_plain"

# --- 4. nginx serving pages and the upgrade location over HTTPS
begin "nginx"
NG="$WORK/nginx"
WWW="$WORK/www"
mkdir -p "$NG/logs" "$NG/temp" "$WWW/pages"
printf 'Welcome to the demo lobby.\nThis page was fetched by the module.\n' >"$WWW/pages/lobby.html"
started=""
for attempt in 1 2 3 4 5; do
  HTTPS_PORT=$((20000 + RANDOM % 40000))
  accepts "$HTTPS_PORT" && continue
  cat >"$NG/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $NG/nginx.pid;
lock_file $NG/nginx.lock;
error_log $NG/logs/error.log warn;
events { worker_connections 64; }
http {
  default_type application/octet-stream;
  client_body_temp_path $NG/temp/body;
  proxy_temp_path $NG/temp/proxy;
  fastcgi_temp_path $NG/temp/fastcgi;
  uwsgi_temp_path $NG/temp/uwsgi;
  scgi_temp_path $NG/temp/scgi;
  access_log $NG/logs/access.log;
  server {
    listen 127.0.0.1:$HTTPS_PORT ssl;
    ssl_certificate $CA/server.pem;
    ssl_certificate_key $CA/server.key;
    root $WWW;
    location / { }
  }
}
EOF
  "$NGINX" -p "$NG" -c "$NG/nginx.conf" -e "$NG/logs/error.log" >"$NG/logs/stderr.log" 2>&1 &
  pid=$!
  PIDS+=("$pid")
  if wait_for 10 accepts "$HTTPS_PORT"; then started=1; break; fi
  kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; forget_pid "$pid"
done
[ -n "$started" ] || fail "nginx did not start: $(tail -q -n 2 "$NG/logs/error.log" "$NG/logs/stderr.log" 2>/dev/null || echo "no error log")"
URL="https://127.0.0.1:$HTTPS_PORT"
ok "nginx on $URL (HTTPS, certificate of the throwaway CA)"

# --- 5. publish the new release of the game's modules
begin "pack"
RELEASE="$WORK/release"
CLIENT="$WORK/client"
mkdir -p "$RELEASE/maps" "$CLIENT/maps"
# client.dll is a real PE file with a version record when the MinGW binutils
# are there, so the index shows its FileVersion.
make_pe() {
  local out=$1 version=$2
  command -v x86_64-w64-mingw32-windres >/dev/null && command -v x86_64-w64-mingw32-ld >/dev/null || return 1
  printf '1 VERSIONINFO\nFILEVERSION 2,0,0,0\nBEGIN\n BLOCK "StringFileInfo"\n BEGIN\n  BLOCK "040904e4"\n  BEGIN\n   VALUE "FileVersion", "%s"\n  END\n END\n BLOCK "VarFileInfo"\n BEGIN\n  VALUE "Translation", 0x0409, 0x04e4\n END\nEND\n' \
    "$version" >"$out.rc" &&
  x86_64-w64-mingw32-windres --preprocessor=cat -i "$out.rc" -o "$out.o" &&
  x86_64-w64-mingw32-ld --dll -e 0 -o "$out" "$out.o"
  local rc=$?
  rm -f "$out.rc" "$out.o"
  return $rc
}
if make_pe "$RELEASE/client.dll" "2.0.0.0" 2>"$WORK/windres.log"; then
  kind="a PE file with FileVersion 2.0.0.0"
else
  printf 'client module, release 2\n' >"$RELEASE/client.dll"
  kind="a plain file (no MinGW binutils)"
fi
printf 'chess engine, release 2\n' >"$RELEASE/engine.dat"
printf 'harbour map, release 2\n' >"$RELEASE/maps/harbour.map"
# The client has the previous release installed.
printf 'client module, release 1\n' >"$CLIENT/client.dll"
printf 'chess engine, release 1\n' >"$CLIENT/engine.dat"
"$RELAY" pack --section "$SECTION" --base-url "$URL/updates" "$RELEASE" "$WWW/updates" \
  >"$WORK/pack.out" 2>&1 || fail "relay pack: $(tail -n 1 "$WORK/pack.out")"
[ -f "$WWW/updates/master.cab" ] && [ -f "$WWW/updates/index.cab" ] || fail "relay pack wrote no master.cab/index.cab"
if [ "$kind" != "${kind#a PE}" ] && command -v cabextract >/dev/null; then
  cabextract -q -p "$WWW/updates/index.cab" | grep -qx 'BinaryVersion=2.0.0.0' ||
    fail "the index does not carry client.dll's BinaryVersion 2.0.0.0"
  kind="$kind, listed in the index"
fi
ok "relay pack published 3 modules (client.dll is $kind) at $URL/updates/master.cab"

# --- 6. another process holds client.dll open, as a running game would
begin "hold-open"
sleep 600 <"$CLIENT/client.dll" &
HOLDER=$!
PIDS+=("$HOLDER")
holds() { [ "$(readlink "/proc/$HOLDER/fd/0" 2>/dev/null)" = "$CLIENT/client.dll" ]; }
wait_for 5 holds || fail "process $HOLDER does not hold $CLIENT/client.dll"
ok "process $HOLDER holds $CLIENT/client.dll open"

# --- 7.. the host: relay demo loads the module and runs the session
HOST_OUT="$WORK/host.out"
"$RELAY" demo --plain "127.0.0.1:$PORT_plain" --compressed "127.0.0.1:$PORT_compressed" \
  --page "$URL/pages/%PAGE%" --token %PAGE% --value lobby.html --expect "$WWW/pages/lobby.html" \
  --base "$CLIENT" --section "$SECTION" --master "$URL/updates/master.cab" --expect-upgrade 1 \
  >"$HOST_OUT" 2>"$WORK/host.err"
HOST_RC=$?
while IFS= read -r line; do
  case $line in
    "[ok] "*)
      rest=${line#"[ok] "}
      begin "${rest%%  *}"
      ok "${rest#*  }"
      ;;
    "[failed] "*)
      rest=${line#"[failed] "}
      begin "${rest%%  *}"
      fail "${rest#*  }"
      ;;
  esac
done <"$HOST_OUT"
if [ "$HOST_RC" -ne 0 ]; then
  begin "host"
  fail "relay demo exited with $HOST_RC: $(tail -n 1 "$WORK/host.err")"
fi

begin "pending"
[ "$(cat "$CLIENT/engine.dat")" = "chess engine, release 2" ] || fail "engine.dat was not replaced"
[ -f "$CLIENT/maps/harbour.map" ] || fail "maps/harbour.map was not installed"
cmp -s "$CLIENT/client.dll" "$RELEASE/client.dll" && fail "client.dll was replaced although it was held open"
grep -qi 'client.dll' "$CLIENT/needmove." 2>/dev/null || fail "needmove. does not record client.dll"
ok "engine.dat and maps/harbour.map installed; client.dll waits in needmove."

# --- the game exits: the holder goes, and its successor finishes the upgrade
begin "release"
kill "$HOLDER" 2>/dev/null
wait "$HOLDER" 2>/dev/null
forget_pid "$HOLDER"
ok "process $HOLDER ended"

begin "finish-pending"
"$RELAY" finish-pending --base "$CLIENT" >"$WORK/finish.out" 2>&1 ||
  fail "relay finish-pending exited with $?: $(tail -n 1 "$WORK/finish.out")"
cmp -s "$CLIENT/client.dll" "$RELEASE/client.dll" || fail "client.dll is not the new release"
grep -qi 'client.dll' "$CLIENT/needmove." 2>/dev/null && fail "needmove. still records client.dll"
grep -qix 'client.dll=2' "$CLIENT/mupinfo." || fail "mupinfo. does not record client.dll version 2"
ok "relay finish-pending moved client.dll into place (version 2 in mupinfo.); nothing waits any more"

begin "log"
[ -s "$LOG" ] || fail "the module wrote no log to $LOG"
ok "$(wc -l <"$LOG") lines from the module in $LOG"

cleanup
echo "relaycomms demo: all $STEP steps passed in ${SECONDS}s; every process it started has stopped"
echo "module log: $LOG"
