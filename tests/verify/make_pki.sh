#!/usr/bin/env bash
# Generates the verification test PKI in the given directory:
#   root (trusted by the test's NSS database) -> int -> leaves, plus a leaf
#   issued by root directly, a revoked intermediate int2 with a leaf, and an
#   untrusted second root with its own leaf.
# Addresses on 127.0.0.1, served inside the test's network namespace:
#   (sysroot is trusted by the system store, the test's CA bundle, alone.)
#   8000 files (CRLs, the intermediate for AIA; tests/verify/fetch_server.py,
#   which also redirects, chunks and compresses by path prefix), 8001 root's
#   OCSP responder, 8002 int's OCSP responder, 8003 accepts and never
#   answers, 8004 closed, 8443 the same files over TLS (tls.pem, its own
#   anchor in the system store).
# Host names, from the test's hosts file: ocsp.kivo.test, files.kivo.test and
#   tls.kivo.test are 127.0.0.1; proxied.kivo.test is 127.0.0.1 for the proxy
#   alone; any other name (proxied.kivo.test for everyone else,
#   silent.kivo.test) is asked of a name server that never answers.
set -euo pipefail
dir=$1
cd "$dir"
url=http://127.0.0.1

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key" 2>/dev/null; }

cat > ext.cnf <<CNF
[ca_root]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[int]
basicConstraints = critical,CA:true,pathlen:0
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
authorityInfoAccess = OCSP;URI:$url:8001/
crlDistributionPoints = URI:$url:8000/root.crl
[leaf]
basicConstraints = CA:false
keyUsage = critical,digitalSignature,nonRepudiation
extendedKeyUsage = 1.3.6.1.5.5.7.3.36
authorityKeyIdentifier = keyid
authorityInfoAccess = OCSP;URI:$url:8002/,caIssuers;URI:$url:8000/int.der
crlDistributionPoints = URI:$url:8000/int.crl
[leaf_crl]
basicConstraints = CA:false
keyUsage = critical,digitalSignature,nonRepudiation
extendedKeyUsage = 1.3.6.1.5.5.7.3.36
authorityKeyIdentifier = keyid
authorityInfoAccess = caIssuers;URI:$url:8000/int.der
crlDistributionPoints = URI:$url:8000/int.crl
[leaf_silent]
basicConstraints = CA:false
keyUsage = critical,digitalSignature
extendedKeyUsage = 1.3.6.1.5.5.7.3.36
authorityInfoAccess = OCSP;URI:$url:8003/
crlDistributionPoints = URI:$url:8003/int.crl
[leaf_down]
basicConstraints = CA:false
keyUsage = critical,digitalSignature
extendedKeyUsage = 1.3.6.1.5.5.7.3.36
authorityInfoAccess = OCSP;URI:$url:8004/
crlDistributionPoints = URI:$url:8004/int.crl
[root_leaf]
basicConstraints = CA:false
keyUsage = critical,digitalSignature
extendedKeyUsage = 1.3.6.1.5.5.7.3.36
authorityInfoAccess = OCSP;URI:$url:8001/
crlDistributionPoints = URI:$url:8000/root.crl
[plain_leaf]
basicConstraints = CA:false
keyUsage = critical,digitalSignature
extendedKeyUsage = 1.3.6.1.5.5.7.3.36
[tls]
basicConstraints = critical,CA:false
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:tls.kivo.test,DNS:proxied.kivo.test
CNF

# fetch_leaf SECTION [OCSP URL] [CA issuers URL] [CRL URL]: a leaf section
# with the given addresses ("-" for none).
fetch_leaf() {
  local section=$1 ocsp=${2:--} issuers=${3:--} crl=${4:--} aia=()
  [ "$ocsp" = - ] || aia+=("OCSP;URI:$ocsp")
  [ "$issuers" = - ] || aia+=("caIssuers;URI:$issuers")
  {
    echo "[$section]"
    echo "basicConstraints = CA:false"
    echo "keyUsage = critical,digitalSignature"
    echo "extendedKeyUsage = 1.3.6.1.5.5.7.3.36"
    if ((${#aia[@]})); then (IFS=,; echo "authorityInfoAccess = ${aia[*]}"); fi
    [ "$crl" = - ] || echo "crlDistributionPoints = URI:$crl"
  } >> ext.cnf
}
moved=$url:8000/moved
fetch_leaf leaf_named http://ocsp.kivo.test:8002/ http://files.kivo.test:8000/int.der
fetch_leaf leaf_lookup_silent http://silent.kivo.test:8002/ - http://silent.kivo.test:8000/int.crl
fetch_leaf leaf_proxied http://proxied.kivo.test:8002/ http://proxied.kivo.test:8000/int.der
fetch_leaf leaf_proxied_tls - https://proxied.kivo.test:8443/int.der https://proxied.kivo.test:8443/int.crl
fetch_leaf leaf_ocsp_moved $moved/307/http/ocsp.kivo.test/8002/ $moved/302/http/files.kivo.test/8000/int.der
fetch_leaf leaf_crl_moved - - $moved/302/https/tls.kivo.test/8443/int.crl
fetch_leaf leaf_crl_chunked - - $url:8000/chunked/int.crl
fetch_leaf leaf_crl_gzip - - $url:8000/chunked/gzip/int.crl
fetch_leaf leaf_issuer_pem $url:8002/ $url:8000/int-bundle.pem
fetch_leaf leaf_issuer_p7c $url:8002/ $url:8000/int.p7c
fetch_leaf leaf_issuer_p7c_pem $url:8002/ $url:8000/int.p7c.pem
fetch_leaf leaf_issuer_tls $url:8002/ https://tls.kivo.test:8443/int.der

# ca NAME: a CA database for openssl ca and ocsp.
ca() {
  mkdir -p "$1.db/new"
  : > "$1.db/index.txt"
  echo 1000 > "$1.db/serial"
  echo 1000 > "$1.db/crlnumber"
  cat > "$1.cnf" <<CNF
[ca]
default_ca = this
[this]
dir = $dir/$1.db
database = \$dir/index.txt
new_certs_dir = \$dir/new
serial = \$dir/serial
crlnumber = \$dir/crlnumber
certificate = $dir/$1.pem
private_key = $dir/$1.key
default_md = sha256
policy = anything
unique_subject = no
default_crl_days = 7
email_in_dn = no
[anything]
commonName = supplied
CNF
}

# issue CA NAME SECTION [date options...]
issue() {
  local ca=$1 name=$2 section=$3
  shift 3
  key "$name"
  openssl req -new -key "$name.key" -subj "/CN=Kivo Test $name" -out "$name.csr" 2>/dev/null
  openssl ca -batch -notext -config "$ca.cnf" -extfile ext.cnf -extensions "$section" \
    -in "$name.csr" -out "$name.pem" "$@" 2>/dev/null
  openssl x509 -in "$name.pem" -outform DER -out "$name.der"
}

selfsigned() {
  key "$1"
  openssl req -x509 -new -key "$1.key" -subj "/CN=Kivo Test $1" -days 3650 -sha256 \
    -config ext.cnf -extensions ca_root -out "$1.pem" 2>/dev/null
  openssl x509 -in "$1.pem" -outform DER -out "$1.der"
}

selfsigned root
ca root
issue root int int -days 365
ca int
issue int leaf leaf -days 30
issue int revoked leaf -days 30
issue int crl leaf_crl -days 30
issue int crlrevoked leaf_crl -days 30
issue int silent leaf_silent -days 30
issue int down leaf_down -days 30
issue int expired leaf -startdate 20200101000000Z -enddate 20210101000000Z
issue int notyet leaf -startdate 20990101000000Z -enddate 21000101000000Z
issue root direct root_leaf -days 30
issue root int2 int -days 365
ca int2
issue int2 underrevoked plain_leaf -days 30

for name in named lookup_silent proxied proxied_tls ocsp_moved crl_moved crl_chunked crl_gzip issuer_pem \
            issuer_p7c issuer_p7c_pem issuer_tls; do
  issue int "$name" "leaf_$name" -days 30
done

selfsigned other
ca other
issue other stranger plain_leaf -days 30

# A root that only the system store trusts, and its leaf.
selfsigned sysroot
ca sysroot
issue sysroot sysleaf plain_leaf -days 30

openssl ca -batch -config int.cnf -revoke revoked.pem 2>/dev/null
openssl ca -batch -config int.cnf -revoke crlrevoked.pem 2>/dev/null
openssl ca -batch -config root.cnf -revoke int2.pem 2>/dev/null
for c in root int; do
  openssl ca -batch -config "$c.cnf" -gencrl -out "$c.crl.pem" 2>/dev/null
  openssl crl -in "$c.crl.pem" -outform DER -out "$c.crl"
done

# The TLS server's own certificate, trusted as itself.
key tls
openssl req -x509 -new -key tls.key -subj "/CN=tls.kivo.test" -days 30 -sha256 \
  -config ext.cnf -extensions tls -out tls.pem 2>/dev/null

mkdir -p www
cp root.crl int.crl int.der www/
# Issuer answers in other forms; in each the issuer is not the first certificate.
cat other.pem int.pem > www/int-bundle.pem
openssl crl2pkcs7 -nocrl -certfile root.pem -certfile int.pem -outform DER -out www/int.p7c
openssl crl2pkcs7 -nocrl -certfile other.pem -certfile int.pem -out www/int.p7c.pem
