#!/usr/bin/env bash
# Runs a Windows test of the internet layer under Wine against
# http_fixture.py, started natively on loopback for the run.
#
#   tests/windows/with_http_fixture.sh PKI_DIR EXE [ARGS]
#
# PKI_DIR keeps a test CA with a certificate for localhost and a second CA
# that vouches for nothing here (made once, with openssl). The fixture's
# ports and the CAs' Windows paths reach the test in RC_TEST_* variables.
# WINEPREFIX is used as set; an emulator other than wine comes from
# RC_EMULATOR.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
pki=$(realpath -m "$1")
exe=$2
shift 2

if [[ ! -f "$pki/server.pem" ]]; then
  mkdir -p "$pki"
  (
    cd "$pki"
    openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=relay-test-ca 2>/dev/null
    openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -days 2 -subj /CN=other-ca 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=localhost 2>/dev/null
    printf 'subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n' >ext.cnf
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 \
      -extfile ext.cnf 2>/dev/null
  )
fi

run=$(mktemp -d /tmp/rc-http-fixture.XXXXXX)
# shellcheck source=start_fixture.sh
source "$here/start_fixture.sh"
cleanup() {
  stop_fixture
  rm -rf "$run"
}
trap cleanup EXIT
start_fixture "$run/ports" "$run/log" "$here/http_fixture.py" "$pki/server.pem" "$pki/server.key" "$run/ports"
read -r http https <"$run/ports"

# Wine's Z: drive is the Unix root.
winpath() { echo "Z:${1//\//\\}"; }
export WINEDEBUG=${WINEDEBUG:--all}
export RC_TEST_HTTP_PORT=$http RC_TEST_HTTPS_PORT=$https RC_TEST_CLOSED_PORT=1
RC_TEST_CA=$(winpath "$pki/ca.pem") RC_TEST_OTHER_CA=$(winpath "$pki/other.pem")
export RC_TEST_CA RC_TEST_OTHER_CA
"${RC_EMULATOR:-wine}" "$exe" "$@"
