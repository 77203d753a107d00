#!/usr/bin/env bash
# Generates the test code-signing PKI: codesign-pki.sh <dir> <team identifier>
#   root.pem            the test anchor (compiled into test builds)
#   intermediate.pem    issued by the root; chain.pem = intermediate + root
#   team.{key,pem}      leaf of the build's team (OU = team identifier)
#   other.{key,pem}     leaf of another team
#   expired.{key,pem}   leaf of the team that expired in 2020
#   foreign.{key,pem}   leaf of the team under foreign-root.pem (not an anchor);
#                       foreign-chain.pem = that root
# Keys never leave the build tree.
set -euo pipefail
dir=$1
team=$2
mkdir -p "$dir"
cd "$dir"
umask 077

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key" 2>/dev/null; }

cat > ext.cnf <<'CNF'
[root]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[intermediate]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[leaf]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
CNF

selfsigned() {  # name subject
  key "$1"
  openssl req -new -x509 -key "$1.key" -subj "$2" -days 7300 -sha256 \
    -config /dev/null -extfile ext.cnf -extensions root -out "$1.pem" 2>/dev/null ||
  openssl req -new -x509 -key "$1.key" -subj "$2" -days 7300 -sha256 \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -addext "subjectKeyIdentifier=hash" -out "$1.pem"
}

issue() {  # name subject issuer extensions
  key "$1"
  openssl req -new -key "$1.key" -subj "$2" -out "$1.csr" 2>/dev/null
  openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -CAcreateserial -days 3650 -sha256 \
    -extfile ext.cnf -extensions "$4" -out "$1.pem" 2>/dev/null
  rm -f "$1.csr"
}

selfsigned root "/O=Kivo Test/CN=Kivo Test Code Signing Root"
issue intermediate "/O=Kivo Test/CN=Kivo Test Code Signing CA" root intermediate
issue team "/O=Kivo Test/OU=$team/CN=Kivo Test Developer" intermediate leaf
issue other "/O=Other Test/OU=OTHERTEAM9/CN=Other Test Developer" intermediate leaf
selfsigned foreign-root "/O=Foreign Test/CN=Foreign Code Signing Root"
issue foreign "/O=Kivo Test/OU=$team/CN=Kivo Test Developer" foreign-root leaf

# A leaf that expired long ago: openssl ca sets explicit dates.
key expired
openssl req -new -key expired.key -subj "/O=Kivo Test/OU=$team/CN=Kivo Expired Developer" -out expired.csr 2>/dev/null
mkdir -p ca
: > ca/index.txt
echo 1000 > ca/serial
cat > ca.cnf <<CNF
[ca]
default_ca = test
[test]
database = ca/index.txt
serial = ca/serial
new_certs_dir = ca
default_md = sha256
policy = any
copy_extensions = none
unique_subject = no
[any]
organizationName = optional
organizationalUnitName = optional
commonName = supplied
CNF
openssl ca -batch -config ca.cnf -cert intermediate.pem -keyfile intermediate.key -in expired.csr \
  -startdate 20200101000000Z -enddate 20201231000000Z -extfile ext.cnf -extensions leaf \
  -notext -out expired.pem 2>/dev/null
rm -rf ca ca.cnf expired.csr ./*.srl

cat intermediate.pem root.pem > chain.pem
cp foreign-root.pem foreign-chain.pem
echo "$team" > team.txt
