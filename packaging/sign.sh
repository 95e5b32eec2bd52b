#!/usr/bin/env bash
# Authenticode-signs one file in place (a program or the package).
#
#   sign.sh OSSLSIGNCODE PFX FILE [TIMESTAMP_URL]
#
# The PFX's password comes from TALVERIN_SIGN_PASSWORD in the build's own
# environment and reaches osslsigncode on its standard input: it never stands
# on a command line (visible to every user in the process list), in the build
# files, the CMake cache or the build log. Without TIMESTAMP_URL the
# signature carries no timestamp.
set -euo pipefail
tool=$1 pfx=$2 file=$3 timestamp=${4:-}
if [ -z "${TALVERIN_SIGN_PASSWORD+set}" ]; then
  echo "sign: TALVERIN_SIGN_PASSWORD is not set in the build's environment (needed for $pfx)" >&2
  exit 1
fi
# /dev/stdin rather than "-": Debian 12's own osslsigncode (2.5) takes a file name.
args=(sign -pkcs12 "$pfx" -readpass /dev/stdin -h sha256 -n TALVERIN)
# RFC 3161 time-stamping: the signature stays valid after the certificate expires.
[ -z "$timestamp" ] || args+=(-ts "$timestamp")
signed="$file.signing"
rm -f "$signed"
if ! printf '%s' "$TALVERIN_SIGN_PASSWORD" | "$tool" "${args[@]}" -in "$file" -out "$signed" >"$signed.log" 2>&1; then
  echo "sign: osslsigncode could not sign $file:" >&2
  cat "$signed.log" >&2
  rm -f "$signed" "$signed.log"
  exit 1
fi
rm -f "$signed.log"
mv -f "$signed" "$file"
