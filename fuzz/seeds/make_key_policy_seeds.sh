#!/bin/sh
# Seeds of the key_policy fuzz target (fuzz/corpus/key_policy/seed-*), made with OpenSSL:
#   fuzz/seeds/make_key_policy_seeds.sh        (from the repository root)
# DER RSAPublicKeys of fresh 2048-, 3072- and 4096-bit keys (e = 65537 and e = 3), the same
# 2048-bit key with e = 1, with an even exponent and with long-form lengths, and its bare modulus.
# seed-even-slow-to-reduce-modulus is a copy of fuzz/corpus/rsa_public_key/regression-slow-to-reduce-modulus.
set -e
out=fuzz/corpus/key_policy
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$out"
key() {  # key BITS EXPONENT NAME
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:"$1" -pkeyopt rsa_keygen_pubexp:"$2" \
    -out "$tmp/$3.pem" 2>/dev/null
  openssl rsa -in "$tmp/$3.pem" -RSAPublicKey_out -outform DER -out "$out/seed-$3" 2>/dev/null
}
key 2048 65537 rsa2048
key 2048 3 rsa2048-e3
key 3072 65537 rsa3072
key 4096 65537 rsa4096
# 30 82 01 0a | 02 82 01 01 00 <256> | 02 03 01 00 01: the exponent is the last five bytes.
base="$out/seed-rsa2048"
head -c 265 "$base" > "$tmp/head"
{ cat "$tmp/head"; printf '\002\003\000\000\001'; } > "$out/seed-rsa2048-e1-padded"
{ printf '\060\202\001\010'; tail -c +5 "$tmp/head"; printf '\002\001\001'; } > "$out/seed-rsa2048-e1"
{ cat "$tmp/head"; printf '\002\003\001\000\000'; } > "$out/seed-rsa2048-even-exponent"
{ printf '\060\203\000\001\012'; tail -c +5 "$base"; } > "$out/seed-rsa2048-long-form"
tail -c +10 "$tmp/head" > "$out/seed-rsa2048-bare-modulus"
