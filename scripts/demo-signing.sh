#!/usr/bin/env bash
# The signing half of the demonstration: a test PKI and a user's NSS key store
# in a temporary HOME, a signing session whose confirmation dialog is answered
# on a private X server, two signed PDFs published, and the verdicts of poppler's
# pdfsig, openssl and `kivo-pdf-signer verify`.
#
#   scripts/demo-signing.sh [<build directory>]
#
# Needs root (it runs in a private network namespace, where its OCSP responders
# listen on loopback only) and the packages of scripts/install-deps.sh. Builds
# the normal tree when no build directory is given. Leaves the signed PDFs and
# the dialog's screenshot in a directory it names; nothing else stays behind.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" = 0 ] || { echo "scripts/demo-signing.sh needs root" >&2; exit 2; }

if [ -z "${KIVO_SIGNING_DEMO_NETNS:-}" ]; then
  if [ $# -ge 1 ]; then
    build=$(cd "$1" && pwd)
  else
    build=$(pwd)/$(scripts/build.sh normal | tail -n 1)
  fi
  exec unshare --net env KIVO_SIGNING_DEMO_NETNS=1 "$0" "$build"
fi
build=$1
signer=$build/pdf-signer/kivo-pdf-signer
harness=$build/tools/pdf-harness/kivo-pdf-harness
for program in "$signer" "$harness"; do
  [ -x "$program" ] || { echo "missing $program: build the project first" >&2; exit 1; }
done
ip link set lo up

work=$(mktemp -d /tmp/kivo-signing-demo-XXXXXX)
results=$(mktemp -d /tmp/kivo-signed-XXXXXX)
chmod 755 "$results"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# --- a test PKI: root, intermediate and a signer, each checkable by OCSP ---
pki=$work/pki
mkdir -p "$pki"
cat >"$pki/extensions.cnf" <<'EOF'
[req]
distinguished_name = dn
[dn]
[root]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[intermediate]
basicConstraints = critical,CA:TRUE,pathlen:0
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
authorityInfoAccess = OCSP;URI:http://127.0.0.1:8801/
[signer]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,nonRepudiation
extendedKeyUsage = emailProtection
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
authorityInfoAccess = OCSP;URI:http://127.0.0.1:8802/
EOF
# ca NAME: an openssl ca database, so that openssl ocsp can answer for it.
ca_config() {
  mkdir -p "$pki/$1.db"
  : >"$pki/$1.db/index.txt"
  cat >"$pki/$1.cnf" <<EOF
[ca]
default_ca = this
[this]
database = $pki/$1.db/index.txt
new_certs_dir = $pki/$1.db
certificate = $pki/$1.pem
private_key = $pki/$1.key
rand_serial = yes
default_md = sha256
policy = anything
copy_extensions = none
unique_subject = no
[anything]
commonName = supplied
organizationName = optional
EOF
}
# issue NAME SUBJECT ISSUER EXTENSIONS
issue() {
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$pki/$1.key" \
    -subj "$2" -config "$pki/extensions.cnf" -out "$pki/$1.csr" 2>/dev/null
  openssl ca -batch -config "$pki/$3.cnf" -in "$pki/$1.csr" -out "$pki/$1.pem" -days 365 -notext \
    -extfile "$pki/extensions.cnf" -extensions "$4" 2>/dev/null
}
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$pki/root.key" \
  -subj "/O=Kivo Demo/CN=Kivo Demo Root" -days 3650 -config "$pki/extensions.cnf" -extensions root \
  -out "$pki/root.pem" 2>/dev/null
ca_config root
issue intermediate "/O=Kivo Demo/CN=Kivo Demo Signing CA" root intermediate
ca_config intermediate
issue signer "/O=Kivo Demo/CN=Ada Lovelace" intermediate signer
echo "== a test PKI: $(openssl x509 -in "$pki/signer.pem" -noout -subject -nameopt oneline | sed 's/^subject= *//')," \
  "issued by the demo signing CA under the demo root"

# OCSP responders for both CAs, on loopback inside this network namespace.
for pair in root:8801 intermediate:8802; do
  ca=${pair%%:*} port=${pair##*:}
  openssl ocsp -index "$pki/$ca.db/index.txt" -port "$port" -rsigner "$pki/$ca.pem" -rkey "$pki/$ca.key" \
    -CA "$pki/$ca.pem" -ndays 1 >"$work/ocsp-$ca.log" 2>&1 &
  pids+=($!)
done
# An empty probe connection would wedge openssl ocsp: wait for its own word.
for ca in root intermediate; do
  for _ in $(seq 100); do grep -q "waiting for OCSP client" "$work/ocsp-$ca.log" 2>/dev/null && break; sleep 0.1; done
done

# --- the user's key store: the signer's identity, its CA, the trusted root ---
export HOME=$work/home
db=sql:$HOME/.pki/nssdb
mkdir -p "$HOME/.pki/nssdb"
certutil -N -d "$db" --empty-password
openssl pkcs12 -export -in "$pki/signer.pem" -inkey "$pki/signer.key" -name "Ada Lovelace" \
  -passout pass:demo -out "$pki/signer.p12"
pk12util -i "$pki/signer.p12" -d "$db" -W demo -K "" >/dev/null
certutil -A -d "$db" -n "Kivo Demo Signing CA" -t ",," -i "$pki/intermediate.pem"
certutil -A -d "$db" -n "Kivo Demo Root" -t "C,C,C" -i "$pki/root.pem"
echo "== the user's NSS key store ($db):"
certutil -L -d "$db" | sed 's/^/   /'

# pdfsig reads a database of its own that trusts only the root.
trustdb=$work/pdfsig-db
mkdir -p "$trustdb"
certutil -N -d "sql:$trustdb" --empty-password
certutil -A -d "sql:$trustdb" -n "Kivo Demo Root" -t "C,C,C" -i "$pki/root.pem"

# --- a private X server for the confirmation dialog ---
exec 3< <(exec Xvfb -displayfd 1 -nolisten tcp -screen 0 1024x768x24 2>/dev/null)
pids+=($!)
read -r -t 30 display <&3 || { echo "Xvfb did not start" >&2; exit 1; }
exec 3<&-
export DISPLAY=:$display NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory XDG_RUNTIME_DIR=$work/runtime
mkdir -m 700 "$XDG_RUNTIME_DIR"

# --- the session: the host application signs two drawings ---
"$harness" make "$work/drawing.pdf" "Kivo signing demonstration" "A drawing exported as a signed PDF."
mkdir "$work/session"
fingerprint=$(openssl x509 -in "$pki/signer.pem" -outform DER | sha256sum | cut -d' ' -f1)
pades=$results/drawing-signed.pdf
cms=$results/drawing-signed-cms.pdf
echo
echo "== \$ kivo-pdf-signer <workdir> \"Two drawings\" 2 session $fingerprint"
"$harness" session "$signer" "$work/session" "Two drawings" --fingerprint "$fingerprint" \
  --signattrs "$work/drawing.pdf" "$pades" --sign "$work/drawing.pdf" "$cms" &
session=$!
window=$(timeout 60 xdotool search --sync --onlyvisible --name '^Sign$' | head -n 1) || true
if [ -z "$window" ]; then
  echo "the confirmation dialog did not appear" >&2
  kill "$session" 2>/dev/null || true
  exit 1
fi
sleep 0.5  # let the dialog draw itself before the picture
import -window root "$results/confirmation-dialog.png"
echo "   the confirmation dialog \"$(xdotool getwindowname "$window")\": $results/confirmation-dialog.png"
xdotool windowfocus --sync "$window" key Return
wait "$session" || { echo "the signing session failed" >&2; exit 1; }

# --- the validators ---
for pdf in "$pades" "$cms"; do
  echo
  echo "== \$ pdfsig $(basename "$pdf")"
  pdfsig -nssdir "sql:$trustdb" "$pdf"
  "$harness" extract "$pdf" 0 "$work/signature.cms" "$work/signed.data" >/dev/null
  echo "== \$ openssl cms -verify (the signature over its byte ranges)"
  openssl cms -verify -binary -inform DER -in "$work/signature.cms" -content "$work/signed.data" \
    -CAfile "$pki/root.pem" -out /dev/null 2>&1
  rm -f "$work/signature.cms" "$work/signed.data"
done

echo
echo "== one byte of the signed range changed:"
cp "$pades" "$work/changed.pdf"
# The page's text is plain ASCII inside the first signed range.
LC_ALL=C sed -i 's/signing demonstration/signing Demonstration/' "$work/changed.pdf"
pdfsig -nssdir "sql:$trustdb" "$work/changed.pdf" | grep -E "Signature Validation" | sed 's/^ *//'

echo
echo "== \$ kivo-pdf-signer verify   (the signer's chain: the signer, then its CA)"
b64() { openssl x509 -in "$1" -outform DER | base64 -w0; }
printf '{"certificates":["%s","%s"]}' "$(b64 "$pki/signer.pem")" "$(b64 "$pki/intermediate.pem")" | "$signer" verify
echo
echo
echo "signed PDFs and the dialog's screenshot: $results"
