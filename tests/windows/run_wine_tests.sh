#!/usr/bin/env bash
# Builds the Windows internet, cabinet and digest tests with MinGW-w64 and
# runs them under Wine against loopback servers started natively here.
#
#   tests/windows/run_wine_tests.sh [build folder]   (default build-wine)
#
# Needs x86_64-w64-mingw32-g++-posix, wine, python3, openssl, gcab and the
# GoogleTest sources in /usr/src/googletest. WINEPREFIX is honoured; a
# running `wineserver -p` makes the starts fast.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
out=$(realpath -m "${1:-$root/build-wine}")
jobs=${JOBS:-6}
cxx=x86_64-w64-mingw32-g++-posix
# shim/ stands in for platform headers whose Windows side is not in yet.
flags=(-std=c++20 -O1 -g0 -Wall -Wextra -D_WIN32_WINNT=0x0601 -I"$root/tests/windows/shim" -I"$root/src"
       -I"$root/include" -I"$root/tests")
gtest=/usr/src/googletest/googletest
mkdir -p "$out/obj" "$out/gtest"

compile() {  # source object
  [[ "$2" -nt "$1" ]] && return 0
  "$cxx" "${flags[@]}" -I"$gtest/include" -c "$1" -o "$2"
}

if [[ ! -f "$out/gtest/libgtest.a" ]]; then
  for f in gtest-all gtest_main; do
    "$cxx" -std=c++20 -O1 -I"$gtest/include" -I"$gtest" -c "$gtest/src/$f.cc" -o "$out/gtest/$f.o" &
  done
  wait
  x86_64-w64-mingw32-ar rcs "$out/gtest/libgtest.a" "$out/gtest/gtest-all.o" "$out/gtest/gtest_main.o"
fi

# name: sources...
declare -A tests=(
  [internet_test]="src/platform/win32/internet_api.cpp src/platform/win32/internet_handles.cpp
    src/platform/win32/internet_request.cpp src/platform/win32/internet_trust.cpp src/platform/internet_url.cpp
    tests/windows/internet_test.cpp tests/unit/internet/crack_url_test.cpp"
  [upgrade_test]="src/upgrade/cabinet.cpp src/upgrade/cabinet_fdi.cpp src/upgrade/digest.cpp
    src/upgrade/digest_bcrypt.cpp tests/windows/link_standins.cpp tests/support/cab_builder.cpp
    tests/support/pe_fixture.cpp tests/unit/upgrade/cabinet_test.cpp tests/unit/upgrade/digest_test.cpp"
)
objects=()
pids=()
for name in "${!tests[@]}"; do
  for src in ${tests[$name]}; do
    obj="$out/obj/$(echo "$src" | tr / _).o"
    compile "$root/$src" "$obj" &
    pids+=($!)
    while (( $(jobs -rp | wc -l) >= jobs )); do wait -n; done
  done
done
for p in "${pids[@]}"; do wait "$p"; done
for name in "${!tests[@]}"; do
  objs=()
  for src in ${tests[$name]}; do objs+=("$out/obj/$(echo "$src" | tr / _).o"); done
  "$cxx" -static -o "$out/$name.exe" "${objs[@]}" "$out/gtest/libgtest.a" -lwininet -lcrypt32 -lcabinet -lbcrypt
done

# A test CA with a certificate for localhost, and a second CA that vouches
# for nothing here.
pki="$out/pki"
if [[ ! -f "$pki/server.pem" ]]; then
  mkdir -p "$pki"
  (
    cd "$pki"
    openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=relay-test-ca 2>/dev/null
    openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -days 2 -subj /CN=other-ca 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=localhost 2>/dev/null
    printf 'subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n' > ext.cnf
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 \
      -extfile ext.cnf 2>/dev/null
  )
fi

rm -f "$out/ports"
python3 "$root/tests/windows/http_fixture.py" "$pki/server.pem" "$pki/server.key" "$out/ports" &
fixture=$!
trap 'kill $fixture 2>/dev/null || true' EXIT
for _ in $(seq 100); do [[ -f "$out/ports" ]] && break; sleep 0.05; done
read -r http https < "$out/ports"

winpath() { echo "Z:${1//\//\\}"; }
export WINEDEBUG=${WINEDEBUG:--all}
export RC_TEST_HTTP_PORT=$http RC_TEST_HTTPS_PORT=$https RC_TEST_CLOSED_PORT=1
export RC_TEST_CA=$(winpath "$pki/ca.pem") RC_TEST_OTHER_CA=$(winpath "$pki/other.pem")
status=0
for name in "${!tests[@]}"; do
  echo "== $name"
  # From the root drive's view of this folder, so "/tmp/..." paths name the
  # same files for the test and for the host tools it starts.
  (cd "$out" && wine "$out/$name.exe") || status=1
done
exit $status
