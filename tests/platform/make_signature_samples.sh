#!/usr/bin/env bash
# Makes the files the signature test checks: a small Windows program
# unsigned, signed by a test maker, signed by someone else, and signed then
# changed in one byte. Keys are made fresh in the output folder each time.
#   make_signature_samples.sh PROGRAM OUTPUT_FOLDER
set -euo pipefail
program=$1
out=$2
mkdir -p "$out"
cd "$out"

make_certificate() {  # name, subject
  openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=$2" \
    -addext "extendedKeyUsage=codeSigning" -keyout "$1.key" -out "$1.crt" 2>/dev/null
}
sign() {  # certificate name, input, output
  rm -f "$3"
  osslsigncode sign -certs "$1.crt" -key "$1.key" -h sha256 -in "$2" -out "$3" >/dev/null
}

make_certificate maker "JOV-R Test Maker"
make_certificate other "Someone Else"
cp "$program" unsigned.exe
sign maker unsigned.exe signed.exe
sign other unsigned.exe other-signer.exe
cp signed.exe tampered.exe
# One byte of the code, well inside the signed part of the file.
printf '\x5a' | dd of=tampered.exe bs=1 seek=1100 conv=notrunc status=none
rm -f maker.key other.key
