#!/bin/sh
# Makes a throw-away certificate authority and a server certificate for 127.0.0.1 and
# localhost, for the TLS origins the tests start. Usage: make-test-ca.sh <folder>
# Writes ca.pem, ca-key.pem, server.pem and server-key.pem into the folder; files that already
# exist are kept, so every test run trusts the same CA.
set -eu

dir=${1:?usage: make-test-ca.sh <folder>}
mkdir -p "$dir"
cd "$dir"

if [ -s ca.pem ] && [ -s ca-key.pem ] && [ -s server.pem ] && [ -s server-key.pem ]; then
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

days=3650
openssl req -x509 -new -newkey rsa:2048 -nodes -sha256 -days "$days" \
  -subj "/CN=Sollaran Vorix Test CA" \
  -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -keyout "$work/ca-key.pem" -out "$work/ca.pem" 2>/dev/null

openssl req -new -newkey rsa:2048 -nodes -sha256 -subj "/CN=localhost" \
  -keyout "$work/server-key.pem" -out "$work/server.csr" 2>/dev/null

cat > "$work/server.ext" <<'EXT'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=IP:127.0.0.1,DNS:localhost
EXT

openssl x509 -req -sha256 -days "$days" -in "$work/server.csr" \
  -CA "$work/ca.pem" -CAkey "$work/ca-key.pem" -CAcreateserial \
  -extfile "$work/server.ext" -out "$work/server.pem" 2>/dev/null

# Move into place last, so an interrupted run never leaves a half set behind.
chmod 600 "$work/ca-key.pem" "$work/server-key.pem"
for f in ca-key.pem server-key.pem ca.pem server.pem; do mv "$work/$f" "$f.tmp" && mv "$f.tmp" "$f"; done
