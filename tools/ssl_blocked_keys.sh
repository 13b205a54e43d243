#!/bin/sh
# Prints the entries of the _ssl block list (Modules/_ssl/ssl_blocked_keys.h): the SHA-256
# digests of the DER SubjectPublicKeyInfo of the P-256 keys whose private scalar is 1 to 8.
# Their private keys are known to anyone, so no certificate over them can be trusted.
# Run by hand with the openssl command-line program; the build does not run it.
set -e
D=$(mktemp -d)
trap 'rm -rf "$D"' EXIT
for i in 1 2 3 4 5 6 7 8; do
  printf 'asn1=SEQUENCE:ec\n[ec]\nversion=INT:1\npriv=FORMAT:HEX,OCTETSTRING:%064x\nparams=EXPLICIT:0,OID:prime256v1\n' "$i" > "$D/k.cnf"
  openssl asn1parse -genconf "$D/k.cnf" -out "$D/k.der" -noout
  d=$(openssl ec -inform DER -in "$D/k.der" -pubout -outform DER 2>/dev/null | openssl dgst -sha256 -r | cut -d' ' -f1)
  printf '    // P-256, private scalar %d\n    {' "$i"
  a=$(echo "$d" | cut -c1-32 | sed "s/../0x&, /g; s/, \$//")
  b=$(echo "$d" | cut -c33-64 | sed "s/../0x&, /g; s/, \$//")
  printf "%s,\n     %s},\n" "$a" "$b"
done
