#!/usr/bin/env bash
# Makes the certificate, CRL, key and parameter fixtures of the crypto tests with the openssl
# tool. The files are kept in the repository; run this again (from this folder) only to
# replace them.
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A small CA that keeps a database, so it can revoke and issue a CRL.
mkdir -p "$work/ca"
touch "$work/ca/index.txt"
echo 1000 > "$work/ca/serial"
cat > "$work/ca.cnf" <<CNF
[ ca ]
default_ca = test_ca
[ test_ca ]
dir = $work/ca
database = \$dir/index.txt
serial = \$dir/serial
new_certs_dir = $work/ca
certificate = $work/ca_cert.pem
private_key = $work/ca_key.pem
default_md = sha256
default_days = 36500
default_crl_days = 36500
policy = any
[ any ]
commonName = supplied
[ leaf ]
crlDistributionPoints = dp_full, dp_relative
[ dp_full ]
fullname = URI:http://crl.example.test/one.crl, DNS:crl.example.test
[ dp_relative ]
relativename = relative_name
[ relative_name ]
CN = Relative CRL
CNF

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/ca_key.pem" -out "$work/ca_cert.pem" \
  -subj "/CN=Test CA" -days 36500 2>/dev/null
for name in good revoked; do
  openssl req -newkey rsa:2048 -nodes -keyout "$work/$name.key" -out "$work/$name.csr" \
    -subj "/CN=$name.example.test" 2>/dev/null
  openssl ca -batch -config "$work/ca.cnf" -extensions leaf -in "$work/$name.csr" \
    -out "$work/$name.pem" -notext 2>/dev/null
  openssl x509 -in "$work/$name.pem" -out "cert_$name.pem"
done
openssl x509 -in cert_good.pem -outform DER -out cert_good.der
openssl ca -batch -config "$work/ca.cnf" -revoke cert_revoked.pem 2>/dev/null
openssl ca -batch -config "$work/ca.cnf" -gencrl -out crl.pem 2>/dev/null
openssl crl -in crl.pem -outform DER -out crl.der

# Keys and parameters.
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa_key.pem 2>/dev/null
openssl pkey -in rsa_key.pem -outform DER -out rsa_key.der
openssl pkey -in rsa_key.pem -aes-256-cbc -passout pass:fixture-password -out rsa_key_encrypted.pem
openssl pkey -in rsa_key.pem -pubout -out rsa_pubkey.pem
openssl pkey -in rsa_key.pem -pubout -outform DER -out rsa_pubkey.der
openssl rsa -in rsa_key.pem -RSAPublicKey_out -out rsa_public_pkcs1.pem 2>/dev/null
openssl rsa -in rsa_key.pem -RSAPublicKey_out -outform DER -out rsa_public_pkcs1.der 2>/dev/null
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec_key.pem
openssl pkey -in ec_key.pem -pubout -outform DER -out ec_pubkey.der
openssl genpkey -genparam -algorithm DH -pkeyopt group:ffdhe2048 -out dh_params.pem
openssl dhparam -in dh_params.pem -outform DER -out dh_params.der
openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -out dsa_params.pem 2>/dev/null
openssl dsaparam -in dsa_params.pem -outform DER -out dsa_params.der
