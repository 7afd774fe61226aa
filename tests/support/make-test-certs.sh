#!/usr/bin/env bash
# Makes the throwaway certificates of the https tests in DIR (created if missing):
#
#   ca.pem                       the test CA that the test variant is told to trust
#   localhost.pem/.key           server certificate for DNS:localhost, signed by the test CA
#   unknown-ca.pem/.key          for DNS:localhost, signed by a second CA that nobody trusts
#   wrong-name.pem/.key          signed by the test CA, for DNS:elsewhere.invalid only
#   expired.pem/.key             signed by the test CA for DNS:localhost, valid only in 2020
#   proxied.pem/.key             signed by the test CA for DNS:uc.proxied.test and
#                                DNS:up.proxied.test, names that only the proxy stand-in reaches
#
# Every key is a fresh 2048-bit RSA key; nothing here is meant to outlive the test run.
#
#   make-test-certs.sh DIR
set -euo pipefail
dir=${1:?usage: make-test-certs.sh DIR}
mkdir -p "$dir"
cd "$dir"

quiet() { "$@" >/dev/null 2>openssl.err || { cat openssl.err >&2; exit 1; }; }

make_ca() {  # name, subject
  quiet openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.pem" -days 2 -subj "/CN=$2" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
}

# The extensions of a server certificate for its DNS names.
server_extensions() {  # dns name...
  local names
  names=$(printf 'DNS:%s,' "$@")
  printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n'
  printf 'extendedKeyUsage=serverAuth\nsubjectAltName=%s\n' "${names%,}"
}

make_server() {  # name, signing CA, dns name...
  local name=$1 ca=$2
  shift 2
  quiet openssl req -newkey rsa:2048 -nodes -keyout "$name.key" -out "$name.csr" -subj "/CN=$1"
  server_extensions "$@" >"$name.ext"
  quiet openssl x509 -req -in "$name.csr" -CA "$ca.pem" -CAkey "$ca.key" -CAcreateserial -days 2 \
    -extfile "$name.ext" -out "$name.pem"
}

make_ca ca "Tarvo test CA"
make_ca other-ca "Untrusted test CA"
make_server localhost ca localhost
make_server unknown-ca other-ca localhost
make_server wrong-name ca elsewhere.invalid
make_server proxied ca uc.proxied.test up.proxied.test

# The expired one needs fixed validity dates, which only the ca command sets.
mkdir -p expired-ca
: >expired-ca/index.txt
echo 1000 >expired-ca/serial
cat >expired-ca/ca.cnf <<'EOF'
[ca]
default_ca = test
[test]
dir = expired-ca
database = $dir/index.txt
serial = $dir/serial
new_certs_dir = $dir
default_md = sha256
policy = anything
copy_extensions = none
[anything]
commonName = supplied
EOF
server_extensions localhost >expired.ext
quiet openssl req -newkey rsa:2048 -nodes -keyout expired.key -out expired.csr -subj "/CN=localhost"
quiet openssl ca -batch -config expired-ca/ca.cnf -cert ca.pem -keyfile ca.key -in expired.csr \
  -startdate 20200101000000Z -enddate 20200102000000Z -extfile expired.ext -out expired.pem -notext
rm -f ./*.csr ./*.ext openssl.err
