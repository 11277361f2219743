#!/bin/sh
# Writes into folder $1 a test certificate authority (ca.pem), a certificate for 127.0.0.1 that it signed
# (server.pem, server.key), and a certificate for the same address that it did not sign (rogue.pem, rogue.key).
set -eu
cd "$1"
KEY="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
openssl req -x509 $KEY -keyout ca.key -out ca.pem -days 2 -subj "/CN=Vimu test CA"
openssl req $KEY -keyout server.key -out server.csr -subj "/CN=127.0.0.1"
printf 'subjectAltName=IP:127.0.0.1\n' > server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile server.ext -out server.pem
openssl req -x509 $KEY -keyout rogue.key -out rogue.pem -days 2 -subj "/CN=127.0.0.1" -addext "subjectAltName=IP:127.0.0.1"
