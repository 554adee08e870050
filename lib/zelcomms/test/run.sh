#!/usr/bin/env bash
# Builds the stream library and its peer test for Windows x86-64 with
# MinGW-w64 and runs the test under Wine against tls_peer.py on loopback.
#
#   lib/zelcomms/test/run.sh            build into build-zelcomms-win/, run under wine
#   lib/zelcomms/test/run.sh --linux    the same test against build/bin/libZelcomms.so
#   ZC_ARCH=i686 lib/zelcomms/test/run.sh   32-bit, into build-zelcomms-win32/ (running
#                                       it needs wine32)
#   ZC_BUILD_ONLY=1 ...                 build, do not run
#   lib/zelcomms/test/run.sh --run EXE [ARGS]   only start the servers and run a
#                                       test built elsewhere (peer_test.cmake);
#                                       an .exe runs under ${ZC_EMULATOR:-wine}
#   extra arguments go to the test (--gtest_filter=...)
#
# The test is peer_test.cpp and the library's own checks from
# tests/unit/net/stream_library_test.cpp, in one executable so that Wine
# starts once.
#
# WINEPREFIX is used as set (one per worktree keeps helpers apart); start
# `wineserver -p` beforehand to make the Wine start cheap.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../../.."
ROOT=$PWD
HERE=$ROOT/lib/zelcomms/test
LINUX=0
RUN=
if [ "${1:-}" = --linux ]; then
  LINUX=1
  shift
elif [ "${1:-}" = --run ]; then
  RUN=$2
  shift 2
fi

ARCH=${ZC_ARCH:-x86_64}
if [ "$ARCH" = i686 ]; then OUT=$ROOT/build-zelcomms-win32; else OUT=$ROOT/build-zelcomms-win; fi
CXX=$ARCH-w64-mingw32-g++-posix
AR=$ARCH-w64-mingw32-ar
CXXFLAGS=(-std=c++20 -O2 -Wall -Wextra -D_WIN32_WINNT=0x0601 -I"$ROOT/include")
JOBS=${JOBS:-6}

build_windows() {
  mkdir -p "$OUT/obj" "$OUT/gtest"
  # GoogleTest from the Debian sources, once.
  local gt=/usr/src/googletest/googletest
  if [ ! -f "$OUT/gtest/libgtest.a" ]; then
    "$CXX" -std=c++20 -O1 -I"$gt/include" -I"$gt" -c "$gt/src/gtest-all.cc" -o "$OUT/gtest/gtest-all.o" &
    "$CXX" -std=c++20 -O1 -I"$gt/include" -I"$gt" -c "$gt/src/gtest_main.cc" -o "$OUT/gtest/gtest_main.o" &
    wait
    "$AR" rcs "$OUT/gtest/libgtest.a" "$OUT/gtest/gtest-all.o" "$OUT/gtest/gtest_main.o"
  fi
  local objs=() pids=() src obj
  for src in "$ROOT"/lib/zelcomms/*.cpp "$ROOT"/lib/zelcomms/win32/*.cpp; do
    obj=$OUT/obj/$(basename "$src" .cpp).o
    objs+=("$obj")
    if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ] || [ -n "$(find "$ROOT/lib/zelcomms" "$ROOT/include" -name '*.h' -newer "$obj")" ]; then
      "$CXX" "${CXXFLAGS[@]}" -c "$src" -o "$obj" &
      pids+=($!)
      while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do sleep 0.1; done
    fi
  done
  for p in "${pids[@]}"; do wait "$p"; done
  # The C++ runtime goes in statically: nothing beside the DLL to ship.
  "$CXX" -shared -o "$OUT/Zelcomms.dll" "${objs[@]}" "$ROOT/lib/zelcomms/win32/Zelcomms.def" \
    -Wl,--out-implib,"$OUT/libZelcomms.dll.a" -static -static-libgcc -static-libstdc++ \
    -lws2_32 -lsecur32 -lcrypt32
  "$CXX" "${CXXFLAGS[@]}" -I/usr/src/googletest/googletest/include "$HERE/peer_test.cpp" \
    "$ROOT/tests/unit/net/stream_library_test.cpp" \
    -o "$OUT/zelcomms_peer_test.exe" "$OUT/libZelcomms.dll.a" "$OUT/gtest/libgtest.a" \
    -static -static-libgcc -static-libstdc++
}

build_linux() {
  mkdir -p "$OUT/linux"
  g++ -std=c++20 -O1 -Wall -Wextra -I"$ROOT/include" "$HERE/peer_test.cpp" \
    "$ROOT/tests/unit/net/stream_library_test.cpp" -o "$OUT/linux/zelcomms_peer_test" \
    -L"$ROOT/build/bin" -lZelcomms -Wl,-rpath,"$ROOT/build/bin" -lgtest -lgtest_main -pthread
}

if [ -z "$RUN" ]; then
  if [ $LINUX = 1 ]; then build_linux; else build_windows; fi
  [ -n "${ZC_BUILD_ONLY:-}" ] && exit 0
  if [ $LINUX = 1 ]; then RUN=$OUT/linux/zelcomms_peer_test; else RUN=$OUT/zelcomms_peer_test.exe; fi
fi

PEER=$(mktemp -d /tmp/zelcomms-peer.XXXXXX)
python3 "$HERE/tls_peer.py" "$PEER" >"$PEER.log" 2>&1 &
SERVER=$!
cleanup() {
  kill "$SERVER" 2>/dev/null || true
  wait "$SERVER" 2>/dev/null || true
  rm -rf "$PEER" "$PEER.log"
}
trap cleanup EXIT
for _ in $(seq 100); do
  [ -f "$PEER/ports" ] && break
  kill -0 "$SERVER" 2>/dev/null || { cat "$PEER.log"; exit 1; }
  sleep 0.1
done
[ -f "$PEER/ports" ] || { echo "tls_peer.py did not start" >&2; exit 1; }

case "$RUN" in
  *.exe)
    # Windows paths for the test: Wine's Z: drive is the Unix root.
    WINEDEBUG=${WINEDEBUG:--all} ZC_PEER_DIR="Z:$PEER" ${ZC_EMULATOR:-wine} "$RUN" "$@"
    ;;
  *) ZC_PEER_DIR=$PEER "$RUN" "$@" ;;
esac
