#!/usr/bin/env bash
# libpq with sslmode=verify-full against a throw-away PostgreSQL 15 server on
# 127.0.0.1 whose certificates are made here: a certificate for 127.0.0.1
# from the trusted test CA connects (over TLS, with a password from the
# password file); one for another name, or from a CA not given by
# sslrootcert, is refused.
#   tls_test.sh PROBE_COMMAND...   (e.g. libpq_tls_probe, or wine libpq_tls_probe.exe)
# Exit 77 (skipped) when PostgreSQL 15 or openssl is not installed.
set -euo pipefail
probe=("$@")
source "$(dirname "$0")/../throwaway-pg.sh" openssl

fail() {
    echo "FAIL: $*"
    [[ -f $tmp/server.log ]] && { echo "--- server log:"; tail -20 "$tmp/server.log"; }
    exit 1
}

# Certificates: two CAs, and server certificates for 127.0.0.1 and for another name.
ca() { openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$1" -keyout "$1.key" -out "$1.crt" 2>/dev/null; }
server_cert() {  # NAME CA SUBJECT_ALT_NAME
    openssl req -newkey rsa:2048 -nodes -subj "/CN=${3#*:}" -keyout "$1.key" -out "$1.csr" 2>/dev/null
    printf 'subjectAltName=%s\n' "$3" >"$1.ext"
    openssl x509 -req -in "$1.csr" -CA "$2.crt" -CAkey "$2.key" -CAcreateserial -days 2 -extfile "$1.ext" -out "$1.crt" 2>/dev/null
    chmod 600 "$1.key"
    [[ -z ${as_server[*]} ]] || chown postgres "$1.key" "$1.crt"
}
ca test-ca
ca other-ca
server_cert right test-ca IP:127.0.0.1
server_cert wrong-name test-ca DNS:other.invalid
server_cert untrusted other-ca IP:127.0.0.1

password=line-$RANDOM$RANDOM
printf '%s\n' "$password" >pwfile
[[ -z ${as_server[*]} ]] || chown postgres pwfile
"${as_server[@]}" "$bin/initdb" -D "$data" -U postgres --auth-local=trust --auth-host=reject --pwfile=pwfile \
    >initdb.log 2>&1 || { cat initdb.log; fail "initdb"; }
# Only TLS sessions from 127.0.0.1 with a password: a session without TLS is refused.
printf 'local all all trust\nhostssl all all 127.0.0.1/32 scram-sha-256\n' >"$data/pg_hba.conf"
printf '127.0.0.1:%s:*:postgres:%s\n' "$port" "$password" >pgpass
chmod 600 pgpass

start_with() {  # certificate name, or "none" for a server without TLS
    local tls="-c ssl=off"
    [[ $1 == none ]] || tls="-c ssl=on -c ssl_cert_file=$tmp/$1.crt -c ssl_key_file=$tmp/$1.key"
    "${as_server[@]}" "$bin/pg_ctl" -D "$data" -w -l "$tmp/server.log" \
        -o "-p $port -c listen_addresses=127.0.0.1 -k $tmp $tls" \
        start >/dev/null || fail "the server did not start with the certificate $1"
    server_running=1
}
stop() {
    "${as_server[@]}" "$bin/pg_ctl" -D "$data" -m fast -w stop >/dev/null || fail "the server did not stop"
    server_running=0
}

# Relative paths: the same for the Linux program and, under wine, the Windows one.
conninfo="host=127.0.0.1 port=$port dbname=postgres user=postgres sslmode=verify-full sslrootcert=test-ca.crt passfile=pgpass connect_timeout=10"
failures=0
expect() {  # certificate, expected exit code, expected text[, connection string]
    local out code=0
    start_with "$1"
    out=$("${probe[@]}" "${4:-$conninfo}" 2>&1) || code=$?
    stop
    if [[ $code != "$2" || $out != *"$3"* ]]; then
        echo "FAIL with the certificate $1: expected exit $2 and \"$3\", got exit $code: $out"
        failures=$((failures + 1))
    else
        echo "ok   with the certificate $1: $out"
    fi
}
expect right 0 "connected over TLS"
expect wrong-name 1 'does not match host name "127.0.0.1"'
expect untrusted 1 "certificate verify failed"
# verify-full never falls back to a session without TLS.
expect none 1 "server does not support SSL"
expect right 1 'root certificate file "nowhere.crt" does not exist' "${conninfo/sslrootcert=test-ca.crt/sslrootcert=nowhere.crt}"
# Without the password file the server's password check refuses the session.
expect right 1 "no password supplied" "${conninfo/passfile=pgpass/passfile=nowhere}"
((failures == 0)) || fail "$failures of the cases above"
