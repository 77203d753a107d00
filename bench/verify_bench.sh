#!/usr/bin/env bash
# Time of one `kivo-pdf-signer verify` for a three-certificate chain (leaf,
# intermediate, root trusted by the user's NSS database) with OCSP on
# loopback, beside its floor measured in the same run: `openssl verify` plus
# `openssl ocsp` (leaf and intermediate) for the same chain. Also the
# program's own start and exit (an empty request, answered without NSS), the
# part of the figure that verification can't remove.
#   bench/verify_bench.sh [path/to/kivo-pdf-signer] [runs]
# Needs root: the responders run in a private network namespace.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
signer=$(realpath "${1:-$here/build/pdf-signer/kivo-pdf-signer}")
runs=${2:-20}
if [ "${KIVO_BENCH_INSIDE:-}" != 1 ]; then
  exec unshare -n env KIVO_BENCH_INSIDE=1 "$0" "$signer" "$runs"
fi
ip link set lo up
# Everything is on loopback: no proxy from the caller's environment.
unset http_proxy https_proxy HTTPS_PROXY all_proxy ALL_PROXY

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

pki=$work/pki
mkdir -p "$pki" "$work/home/.pki/nssdb"
bash "$here/tests/verify/make_pki.sh" "$pki"
certutil -N -d "sql:$work/home/.pki/nssdb" --empty-password
certutil -A -d "sql:$work/home/.pki/nssdb" -n root -t C,C,C -i "$pki/root.pem"

python3 -m http.server 8000 --bind 127.0.0.1 --directory "$pki/www" >"$work/http.log" 2>&1 & pids+=($!)
for pair in root:8001 int:8002; do
  ca=${pair%:*} port=${pair#*:}
  openssl ocsp -index "$pki/$ca.db/index.txt" -port "$port" -rsigner "$pki/$ca.pem" -rkey "$pki/$ca.key" \
    -CA "$pki/$ca.pem" -ndays 1 >"$work/$ca-ocsp.log" 2>&1 & pids+=($!)
done
for log in "$work/root-ocsp.log" "$work/int-ocsp.log"; do
  for _ in $(seq 100); do grep -q "waiting for OCSP" "$log" 2>/dev/null && break; sleep 0.05; done
done
sleep 0.3

request=$(printf '{"certificates":["%s","%s"]}' "$(base64 -w0 "$pki/leaf.der")" "$(base64 -w0 "$pki/int.der")")
verdict=$(printf '%s' "$request" | HOME=$work/home "$signer" verify)
echo "verdict: $verdict"

now() { date +%s%N; }
start=$(now)
for _ in $(seq "$runs"); do printf '%s' "$request" | HOME=$work/home "$signer" verify >/dev/null; done
ours=$(( ($(now) - start) / runs ))

start=$(now)
for _ in $(seq "$runs"); do
  openssl verify -CAfile "$pki/root.pem" -untrusted "$pki/int.pem" "$pki/leaf.pem" >/dev/null
  openssl ocsp -issuer "$pki/root.pem" -cert "$pki/int.pem" -url http://127.0.0.1:8001/ \
    -CAfile "$pki/root.pem" >/dev/null 2>&1
  openssl ocsp -issuer "$pki/int.pem" -cert "$pki/leaf.pem" -url http://127.0.0.1:8002/ \
    -CAfile "$pki/root.pem" >/dev/null 2>&1
done
theirs=$(( ($(now) - start) / runs ))

start=$(now)
for _ in $(seq "$runs"); do "$signer" verify </dev/null >/dev/null; done
startup=$(( ($(now) - start) / runs ))

awk -v a="$ours" -v b="$theirs" -v c="$startup" -v n="$runs" 'BEGIN {
  printf "kivo-pdf-signer verify:                 %8.1f ms per run (%d runs)\n", a / 1e6, n
  printf "openssl verify + 2 x openssl ocsp:      %8.1f ms per run (floor)\n", b / 1e6
  printf "ratio (ours / floor):                   %8.2f\n", a / b
  printf "of which program start and exit:        %8.1f ms per run (empty request)\n", c / 1e6
}'
