#!/usr/bin/env bash
# make_test_certs.sh DIR [IP...]: a throw-away PKI for the TLS tests, made fresh each run (no
# key is ever committed). In DIR:
#   ca.pem, ca.key                 the test CA
#   server.pem, server.key         signed by it, for 127.0.0.1-9, 127.0.4.1-9 and each IP given
#   client.pem, client.key         signed by it, a client certificate
#   other_ca.pem                   another CA, that signed nothing here
#   stranger.pem, stranger.key     a client certificate signed by the other CA
#   expired.pem, expired.key       a client certificate of the test CA, expired in 2020
#   wrong.key                      a key that matches no certificate
set -euo pipefail
dir=$1
shift
mkdir -p "$dir"
cd "$dir"
quiet() { "$@" >/dev/null 2>&1 || { echo "make_test_certs: $* failed" >&2; "$@" >&2; exit 1; }; }

sans="IP:127.0.0.1"
for i in 2 3 4 5 6 7 8 9; do sans+=",IP:127.0.0.$i"; done
for i in 1 2 3 4 5 6 7 8 9; do sans+=",IP:127.0.4.$i"; done
for ip in "$@"; do sans+=",IP:$ip"; done

make_ca() {  # make_ca NAME SUBJECT
  quiet openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$1.key" -out "$1.pem" \
    -days 2 -subj "/CN=$2" -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
}
make_leaf() {  # make_leaf NAME CA SUBJECT EXTENSIONS
  quiet openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=$3"
  printf '%s\n' "$4" >"$1.ext"
  quiet openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days 2 -out "$1.pem" -extfile "$1.ext"
  rm -f "$1.csr" "$1.ext"
}

make_ca ca "relay test CA"
make_ca other_ca "another test CA"
make_leaf server ca "relay test server" "subjectAltName=$sans
extendedKeyUsage=serverAuth,clientAuth"
make_leaf client ca "relay test client" "extendedKeyUsage=clientAuth,serverAuth
subjectAltName=$sans"
make_leaf stranger other_ca "stranger client" "extendedKeyUsage=clientAuth"

# openssl x509 cannot date a certificate in the past; openssl ca can, with its own records.
mkdir -p ca_records
: >ca_records/index.txt
echo 1000 >ca_records/serial
cat >ca_records/ca.cnf <<CNF
[ ca ]
default_ca = test_ca
[ test_ca ]
database = ca_records/index.txt
serial = ca_records/serial
new_certs_dir = ca_records
certificate = ca.pem
private_key = ca.key
default_md = sha256
policy = anything
unique_subject = no
[ anything ]
commonName = supplied
[ client ]
extendedKeyUsage = clientAuth
CNF
quiet openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout expired.key -out expired.csr \
  -subj "/CN=expired client"
quiet openssl ca -batch -config ca_records/ca.cnf -extensions client -in expired.csr -out expired.pem \
  -startdate 20200101000000Z -enddate 20200102000000Z -notext
rm -f expired.csr
quiet openssl genpkey -algorithm ec -pkeyopt ec_paramgen_curve:P-256 -out wrong.key
chmod 600 ./*.key
