#!/usr/bin/env bash
# The installer under Wine's own msiexec, in a fresh prefix of its own:
# install with properties, a job through the installed agent, upgrade to a
# newer, signed build and a job through it, an older build refused, uninstall.
# Beside that, what ships with the package: stripped programs whose debug
# files a debugger finds, Authenticode signatures that verify against the
# issuing certificate, crash-dump settings that come and go with the package.
#
#   msi_test.sh SOURCE_DIR BUILD_DIR VERSION NEWER_VERSION
#
# Builds the newer package in BUILD_DIR-next (only the shipped programs),
# signed with a throwaway certificate made here. Needs an X display (the
# client's window). Ends every process it started.
set -euo pipefail
src=$1 build=$2 version=$3 newer=$4
work="$build/msi-test"
msi="$build/talverin-$version.msi"
rm -rf "$work"
mkdir -p "$work"

say() { echo "msi test: $*"; }
trap 'echo "msi test: FAIL: line $LINENO: $BASH_COMMAND" >&2' ERR
fail() {
  echo "msi test: FAIL: $*" >&2
  exit 1
}

say "a throwaway code-signing certificate, issued by a throwaway CA"
certs="$work/certs"
mkdir -p "$certs"
(
  cd "$certs"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "/CN=TALVERIN test CA" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
  openssl req -newkey rsa:2048 -nodes -keyout signer.key -out signer.csr -subj "/O=TALVERIN/CN=TALVERIN test publisher"
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >signer.ext
  openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile signer.ext -out signer.pem
  # Another CA, which signed nothing here: verifying against it must fail.
  openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -days 2 -subj "/CN=Another CA"
) >"$work/certs.log" 2>&1 || fail "openssl: $(cat "$work/certs.log")"
password=$(openssl rand -hex 16)
TALVERIN_SIGN_PASSWORD=$password openssl pkcs12 -export -inkey "$certs/signer.key" -in "$certs/signer.pem" \
  -certfile "$certs/ca.pem" -out "$certs/signer.pfx" -passout env:TALVERIN_SIGN_PASSWORD ||
  fail "openssl could not make the PFX"

say "building the newer package ($newer), signed"
next="$build-next"
export TALVERIN_SIGN_PFX="$certs/signer.pfx" TALVERIN_SIGN_PASSWORD="$password"
cmake -S "$src" -B "$next" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVERIN_WERROR=ON -DTALVERIN_VERSION_OVERRIDE="$newer" >"$work/next-configure.log"
grep -q "Signing the programs and the package with $certs/signer.pfx" "$work/next-configure.log" ||
  fail "the configure run does not sign: $(grep -i sign "$work/next-configure.log")"
cmake --build "$next" --target msi -j4 >"$work/next-build.log" || fail "building the newer package (see $work/next-build.log)"
unset TALVERIN_SIGN_PFX TALVERIN_SIGN_PASSWORD
newer_msi="$next/talverin-$newer.msi"
# The password is in no file of the build tree, the cache and the logs included.
leaks=$(grep -rlaF "$password" "$next" "$work"/next-*.log || true)
[ -z "$leaks" ] || fail "the signing password is in: $leaks"

verify() { # verify FILE CA: osslsigncode's verdict on FILE against CA, its output in $work/verify.txt
  osslsigncode verify -CAfile "$2" -in "$1" >"$work/verify.txt" 2>&1
}
say "every program in the signed package and the package itself verify against the test CA"
signed="$work/signed"
rm -rf "$signed"
mkdir -p "$signed"
msiextract -C "$signed" "$newer_msi" >"$work/extract.txt" || fail "msiextract: $(cat "$work/extract.txt")"
mapfile -t packed < <(find "$signed" -name '*.exe' | sort)
[ ${#packed[@]} -eq 6 ] || fail "the package holds ${#packed[@]} programs: ${packed[*]}"
for exe in "${packed[@]}" "$newer_msi"; do
  verify "$exe" "$certs/ca.pem" || fail "$(basename "$exe") does not verify: $(cat "$work/verify.txt")"
  grep -q '^Signature verification: ok' "$work/verify.txt" || fail "$(basename "$exe"): $(cat "$work/verify.txt")"
  grep -q 'Subject: .*CN=TALVERIN test publisher' "$work/verify.txt" || fail "$(basename "$exe") is signed by someone else"
done
cp "$work/verify.txt" "$work/verify-package.txt"
verify "${packed[0]}" "$certs/other.pem" && fail "$(basename "${packed[0]}") verifies against a CA that signed nothing"
verify "$msi" "$certs/ca.pem" && fail "the package built without a certificate carries a signature"

say "the shipped programs are stripped, and their debug files match their links"
for exe in "${packed[@]}"; do
  name=$(basename "$exe")
  sections=$(x86_64-w64-mingw32-objdump -h "$exe" | awk '$2 ~ /^\./ { print $2 }')
  ! grep -q '^\.debug_' <<<"$sections" || fail "$name still carries debug sections"
  grep -qx '\.gnu_debuglink' <<<"$sections" || fail "$name has no debug link"
done
symbols="$work/symbols"
rm -rf "$symbols"
mkdir -p "$symbols"
(cd "$symbols" && cmake -E tar xf "$next/talverin-$newer-symbols.zip") || fail "cannot unpack the symbols archive"
python3 - "$symbols" "${packed[@]}" <<'PY' || fail "a debug link does not match its debug file"
import os, subprocess, sys, tempfile, zlib
symbols = sys.argv[1]
for exe in sys.argv[2:]:
    with tempfile.TemporaryDirectory() as scratch:
        link, copy = os.path.join(scratch, "link"), os.path.join(scratch, "copy")
        subprocess.run(["x86_64-w64-mingw32-objcopy", "--dump-section", ".gnu_debuglink=" + link, exe, copy],
                       check=True)
        data = open(link, "rb").read()
    name = data[:data.index(b"\0")].decode()
    crc = int.from_bytes(data[-4:], "little")
    debug = os.path.join(symbols, name)
    if name != os.path.basename(exe) + ".debug" or not os.path.isfile(debug):
        sys.exit("%s links to %s, which the archive lacks" % (exe, name))
    if zlib.crc32(open(debug, "rb").read()) != crc:
        sys.exit("%s: the checksum of %s differs from its link" % (exe, name))
PY
# A crash address read back to its source line: the agent's entry point.
address=$(x86_64-w64-mingw32-nm "$symbols/vpagent.exe.debug" | awk '$3 == "wWinMain" { print "0x" $1 }')
[ -n "$address" ] || fail "the agent's debug file has no symbol wWinMain"
where=$(x86_64-w64-mingw32-addr2line -e "$symbols/vpagent.exe.debug" "$address")
[[ "$where" == */agent/main.cpp:* ]] || fail "wWinMain at $address resolves to '$where'"

say "reading the package's InstallExecuteSequence back"
msiinfo export "$msi" InstallExecuteSequence | tr -d '\r' >"$work/sequence.txt"
msiinfo export "$msi" CustomAction | tr -d '\r' >"$work/actions.txt"
seq_of() { awk -F'\t' -v a="$1" '$1 == a { print $3 }' "$work/sequence.txt"; }
cond_of() { awk -F'\t' -v a="$1" '$1 == a { print $2 }' "$work/sequence.txt"; }
type_of() { awk -F'\t' -v a="$1" '$1 == a { print $2 }' "$work/actions.txt"; }
before() { # before A B: A is sequenced, and before B
  local a b
  a=$(seq_of "$1") b=$(seq_of "$2")
  [ -n "$a" ] && [ -n "$b" ] && [ "$a" -lt "$b" ] || fail "$1 ($a) is not before $2 ($b)"
}
before InstallValidate RemoveExistingProducts
before RemoveExistingProducts InstallInitialize
before InstallInitialize StopAgents
before StopAgents RemoveFiles
before InstallFinalize StartAgent
[ "$(cond_of StopAgents)" = 'REMOVE="ALL"' ] || fail "StopAgents condition: $(cond_of StopAgents)"
[ "$(cond_of StartAgent)" = 'NOT REMOVE="ALL" AND STARTAGENT="1" AND NOT UserSID="S-1-5-18"' ] || fail "StartAgent condition: $(cond_of StartAgent)"
# 1024 in-script (deferred), 2048 not impersonated; 192 asynchronous, no wait.
(( ($(type_of StopAgents) & 3072) == 3072 )) || fail "StopAgents is not deferred and elevated: $(type_of StopAgents)"
(( ($(type_of StartAgent) & 1024) == 0 && ($(type_of StartAgent) & 192) == 192 )) ||
  fail "StartAgent is not immediate and asynchronous: $(type_of StartAgent)"
# The setting actions run once the directories are known, before anything is written.
while read -r action; do
  before CostFinalize "$action"
  before "$action" InstallValidate
done < <(awk -F'\t' '$1 ~ /^(Given|Kept|Default)[A-Z]+$/ { print $1 }' "$work/sequence.txt")
[ "$(grep -cE '^(Given|Kept|Default)' "$work/sequence.txt")" -eq 45 ] || fail "not every setting has its three actions"

# A prefix and a Wine server of its own, apart from those of the other tests.
TALVERIN_BUILD="$work"
source "$src/scripts/wine-env.sh"
trap wine_stop EXIT
wine_start

win() { "$WINELOADER" "$@"; }
winpath() { win winepath -w "$1" 2>/dev/null | tr -d '\r'; }
probe() { win "$build/bin/installprobe.exe" "$@" 2>/dev/null | tr -d '\r'; }
msiexec() { # msiexec LOG ARGS...: exit status of msiexec
  local log=$1
  shift
  set +e
  win msiexec "$@" /qn /l*v "$(winpath "$work")\\$log" >/dev/null 2>&1 </dev/null
  local rc=$?
  set -e
  echo "$rc"
}
inst='C:\Program Files\TALVERIN'
inst_unix="$WINEPREFIX/drive_c/Program Files/TALVERIN"
programs=("$inst\\vpagent.exe" "$inst\\tlvrdisp.exe" "$inst\\progress.exe" "$inst\\vpsubmit.exe"
  "$inst\\vpstop.exe" "$inst\\Sample Client\\tlvrclient.exe")
files=(vpagent.exe tlvrdisp.exe progress.exe vpsubmit.exe vpstop.exe tlvr.lng "Sample Client/tlvrclient.exe")

# reg_value KEY NAME: "TYPE DATA" in the 64-bit view, empty when missing.
reg_value() {
  win reg query "$1" /v "$2" /reg:64 2>/dev/null | tr -d '\r' |
    awk -v n="$2" 'index($0, "    " n "    ") == 1 { line = substr($0, length(n) + 9); sub(/    /, " ", line); print line }'
}
check_value() { # KEY NAME EXPECTED
  local got
  got=$(reg_value "$1" "$2")
  [ "$got" = "$3" ] || fail "$1 \"$2\" is '$got', expected '$3'"
}
machine='HKLM\Software\TALVERIN'
defaults='HKLM\Software\TALVERIN\Defaults'
run='HKLM\Software\Microsoft\Windows\CurrentVersion\Run'
dumps='HKLM\Software\Microsoft\Windows\Windows Error Reporting\LocalDumps'
dumped=(vpagent.exe tlvrdisp.exe progress.exe vpsubmit.exe vpstop.exe tlvrclient.exe)
check_dumps() { # a minidump, at most 10, in the user's crash-dump folder, for every program
  local exe
  for exe in "${dumped[@]}"; do
    check_value "$dumps\\$exe" DumpFolder 'REG_EXPAND_SZ %LOCALAPPDATA%\CrashDumps'
    check_value "$dumps\\$exe" DumpType 'REG_DWORD 0x1'
    check_value "$dumps\\$exe" DumpCount 'REG_DWORD 0xa'
  done
}
check_settings() { # LOG: the expected "Log"
  check_value "$machine" 'Transfer Mode' 'REG_DWORD 0x1'
  check_value "$machine" 'Target Window Class' 'REG_SZ TalverinMsiTest'
  check_value "$machine" 'Target Window Title' 'REG_SZ MSI test client'
  check_value "$machine" 'Message ID' 'REG_DWORD 0x1234'
  check_value "$machine" 'Log' "REG_DWORD 0x$1"
  check_value "$machine" 'Message Mode' 'REG_DWORD 0x0'
  check_value "$machine" 'Client Application' "REG_SZ $inst\\Sample Client\\tlvrclient.exe"
  check_value "$machine" 'Clipboard Format' 'REG_SZ TALVERIN job'
  check_value "$defaults" 'Language' 'REG_SZ Deutsch'
  check_value "$defaults" 'TXT: Enabled' 'REG_DWORD 0x1'
  check_value "$defaults" 'TXT: Separate' 'REG_DWORD 0x0'
  check_value "$defaults" 'TXT: Encoding' 'REG_DWORD 0x1'
  check_value "$defaults" 'TXT: Write BOM' 'REG_DWORD 0x1'
  check_value "$defaults" 'TXT: Keep formatting' 'REG_DWORD 0x1'
  check_value "$defaults" 'EMF: Enabled' 'REG_DWORD 0x0'
  check_value "$run" 'TALVERIN agent' "REG_SZ \"$inst\\vpagent.exe\""
  if win reg query 'HKLM\Software\Wow6432Node\TALVERIN' >/dev/null 2>&1; then fail "settings landed under Wow6432Node"; fi
}
# The Add/Remove Programs entries of the product: one "version" line each.
arp_versions() {
  win reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s /reg:64 2>/dev/null | tr -d '\r' |
    awk '/^HKEY/ { name = ""; ver = "" } /^    DisplayName    / { name = $3 } /^    DisplayVersion    / { ver = $3 }
         /^$/ { if (name == "TALVERIN") print ver; name = "" }'
}
check_versions() { # VERSION: every installed program carries it
  local line
  probe version "${programs[@]}" >"$work/versions.txt" || fail "a program has no version resource: $(cat "$work/versions.txt")"
  [ "$(wc -l <"$work/versions.txt")" -eq ${#programs[@]} ] || fail "version lines: $(cat "$work/versions.txt")"
  while IFS='|' read -r file fixed fileversion productversion product description company copyright manifest; do
    [ "$fixed" = "$1.0" ] && [ "$fileversion" = "$1" ] && [ "$productversion" = "$1" ] &&
      [ "$product" = TALVERIN ] && [ "$company" = TALVERIN ] && [[ "$description" == TALVERIN* ]] &&
      [[ "$copyright" == Copyright* ]] || fail "version resource of $file: $fixed|$fileversion|$productversion|$product|$description|$company|$copyright"
    [ "$manifest" = asInvoker,win10 ] || fail "manifest of $file: $manifest"
  done <"$work/versions.txt"
}
agents() { probe agents; }
wait_for_agent() { # prints the PID of the one agent running from the install folder
  local list
  for _ in $(seq 100); do
    list=$(agents)
    if [ "$(grep -c . <<<"$list")" -eq 1 ] && [ "${list#*|}" = "$inst\\vpagent.exe" ]; then
      echo "${list%%|*}"
      return 0
    fi
    sleep 0.1
  done
  fail "no single installed agent running: '$list'"
}

# A crash-dump setting of the administrator's own, which the package must leave alone.
win reg add "$dumps" /v DumpCount /t REG_DWORD /d 5 /reg:64 /f >/dev/null 2>&1

say "installing $version with properties"
rc=$(msiexec install.log /i "$(winpath "$msi")" TRANSFERMODE=1 TARGETCLASS=TalverinMsiTest "TARGETTITLE=MSI test client" \
  MESSAGEID=4660 LANGUAGE=Deutsch ENCODING=1 LOG=1 STARTAGENT=0)
[ "$rc" = 0 ] || fail "install exited $rc (log $work/install.log)"
for f in "${files[@]}"; do [ -f "$inst_unix/$f" ] || fail "missing $f"; done
check_settings 1
check_dumps
[ "$(arp_versions)" = "$version" ] || fail "Add/Remove Programs: '$(arp_versions)', expected one entry $version"
check_versions "$version"
[ -z "$(agents)" ] || fail "STARTAGENT=0, yet an agent runs: $(agents)"

say "the job stores, as the install made them"
# Users may read the jobs key and take jobs from "Shared" (set and remove its
# values); the settings key stays the administrators'.
settings_access=$(probe access key 'Software\TALVERIN')
jobs_access=$(probe access key 'Software\TALVERIN\Jobs')
shared_access=$(probe access key 'Software\TALVERIN\Jobs\Shared')
claims_access=$(probe access file 'C:\ProgramData\TALVERIN\Claims')
printf '  %-10s %s\n' settings "$settings_access" jobs "$jobs_access" Shared "$shared_access" claims "$claims_access"
# 0x2001b (read, list, watch, set and remove values) reads CCDCSWRPRC as text.
take='CCDCSWRPRC'
[[ "$jobs_access" == *'(A;;KR;;;BU)'* && "$jobs_access" != *";;$take;;;BU)"* ]] || fail "jobs key: $jobs_access"
[[ "$shared_access" == *"(A;;$take;;;BU)"* ]] || fail "shared jobs key: $shared_access"
[[ "$settings_access" != *'KA;;;BU'* && "$settings_access" != *";;$take;;;BU"* ]] || fail "settings key: $settings_access"
# Wine keeps no access list of a file or folder (it shows one made up from
# the current user), so the claims folder's is printed, not checked.

say "logon: the Run entry starts the agent"
win wineboot >/dev/null 2>&1 </dev/null
first=$(wait_for_agent)

say "a job through the installed agent, in the mode the install set"
win "$inst_unix/vpsubmit.exe" --install >"$work/printer.txt" 2>&1 || fail "printer install: $(cat "$work/printer.txt")"
# The client from the build: a running program of the package would hold its
# file, and the upgrade would then ask for a reboot (exit 3010).
win "$build/bin/tlvrclient.exe" --record 'C:\received.txt' --class TalverinMsiTest --title 'MSI test client' \
  >/dev/null 2>&1 </dev/null &
probe window TalverinMsiTest 'MSI test client' || fail "the client's window did not appear"
received="$WINEPREFIX/drive_c/received.txt"
deliver_job() { # deliver_job N TEXT: the Nth job the client receives, through the installed programs
  local n=$1 line mode tag job jobfile text textfile
  printf '%s\r\n' "$2" >"$work/letter.txt"
  win "$inst_unix/vpsubmit.exe" "$(winpath "$work/letter.txt")" >"$work/submit.txt" 2>&1 </dev/null ||
    fail "vpsubmit: $(cat "$work/submit.txt")"
  for _ in $(seq 300); do
    [ -s "$received" ] && [ "$(wc -l <"$received")" -ge "$n" ] && break
    sleep 0.2
  done
  line=$(sed -n "${n}p" "$received" 2>/dev/null)
  [ -n "$line" ] || fail "the client did not receive job $n: $(cat "$received" 2>/dev/null)"
  read -r mode tag job <<<"$line"
  [ "$mode $tag" = "copydata 4660" ] || fail "delivery: $line"
  jobfile=$(win winepath -u "$job" 2>/dev/null | tr -d '\r')
  # The job file is UTF-16LE with a mark, or 8-bit text.
  if [ "$(head -c 2 "$jobfile" | od -An -tx1 | tr -d ' ')" = fffe ]; then
    iconv -f UTF-16 -t UTF-8 "$jobfile" >"$work/job.ini"
  else
    cp "$jobfile" "$work/job.ini"
  fi
  text=$(sed -n 's/^File0=//p' "$work/job.ini" | tr -d '\r')
  [ -n "$text" ] || fail "the job lists no text file: $(tr -d '\r' <"$work/job.ini")"
  textfile=$(win winepath -u "$text" 2>/dev/null | tr -d '\r')
  [ "$(head -c 2 "$textfile" | od -An -tx1 | tr -d ' ')" = fffe ] || fail "the text file is not UTF-16LE with a mark"
  iconv -f UTF-16 -t UTF-8 "$textfile" | grep -q "$2" || fail "the text file lacks the printed text"
  echo "$jobfile"
}
jobfile=$(deliver_job 1 'Installed by the package')
# The printer side made the user's own jobs key with its first job: that user
# may take jobs from it, nobody else.
user_key=$(tr -d '\r' <"$work/submit.txt" | sed -n 's/.* in HKLM\\\(Software\\TALVERIN\\Jobs\\[^)]*\))$/\1/p')
[ -n "$user_key" ] || fail "vpsubmit did not name the key it stored the job in: $(cat "$work/submit.txt")"
user_access=$(probe access key "$user_key")
printf '  %-10s %s\n' user "$user_access"
[[ "$user_access" == *"(A;;$take;;;S-1-5-21-"* && "$user_access" != *';;;BU)'* ]] || fail "user's jobs key: $user_access"

say "upgrading to $newer: the settings are kept, except one given anew"
rc=$(msiexec upgrade.log /i "$(winpath "$newer_msi")" LOG=0)
[ "$rc" = 0 ] || fail "upgrade exited $rc (log $work/upgrade.log)"
second=$(wait_for_agent)
[ "$second" != "$first" ] || fail "the agent of $version still runs after the upgrade"
[ "$(arp_versions)" = "$newer" ] || fail "Add/Remove Programs after the upgrade: '$(arp_versions)'"
check_versions "$newer"
check_settings 0
check_dumps
for exe in "${programs[@]}"; do
  exe_unix=$(win winepath -u "$exe" 2>/dev/null | tr -d '\r')
  verify "$exe_unix" "$certs/ca.pem" || fail "installed $exe does not verify: $(cat "$work/verify.txt")"
done
cp "$work/verify.txt" "$work/verify-program.txt"

say "a job through the installed, signed agent"
deliver_job 2 'Signed and installed' >/dev/null

say "installing the older $version over $newer is refused"
rc=$(msiexec downgrade.log /i "$(winpath "$msi")")
# 1603, fatal error (the launch condition); a Unix exit status keeps its low 8 bits.
[ "$rc" = $((1603 & 255)) ] || fail "the older package exited $rc (log $work/downgrade.log)"
[ "$(arp_versions)" = "$newer" ] || fail "Add/Remove Programs after the refused downgrade: '$(arp_versions)'"
check_versions "$newer"

say "uninstalling"
win reg add 'HKCU\Software\TALVERIN' /v Language /t REG_SZ /d English /f >/dev/null 2>&1
# A process of the printer side may hold the kill event open: then it
# outlives the agents, and must not be left set.
"$WINELOADER" "$build/bin/installprobe.exe" hold 'Global\TALVERIN_killevent' 60 >"$work/hold.txt" 2>/dev/null </dev/null &
holder=$!
for _ in $(seq 50); do
  grep -q holding "$work/hold.txt" && break
  sleep 0.1
done
grep -q holding "$work/hold.txt" || fail "the agent's kill event does not exist"
rc=$(msiexec uninstall.log /x "$(winpath "$newer_msi")")
[ "$rc" = 0 ] || fail "uninstall exited $rc (log $work/uninstall.log)"
[ -z "$(agents)" ] || fail "an agent survived the uninstall: $(agents)"
[ ! -e "$inst_unix" ] || fail "left behind: $(find "$inst_unix")"
for key in "$machine" 'HKLM\Software\Wow6432Node\TALVERIN'; do
  if win reg query "$key" /reg:64 >/dev/null 2>&1; then fail "left behind: $key"; fi
done
[ -z "$(reg_value "$run" 'TALVERIN agent')" ] || fail "left behind: the Run value"
[ ! -e "$WINEPREFIX/drive_c/ProgramData/TALVERIN" ] || fail "left behind: $(find "$WINEPREFIX/drive_c/ProgramData/TALVERIN")"
[ -z "$(arp_versions)" ] || fail "left behind: the Add/Remove Programs entry"
for exe in "${dumped[@]}"; do
  if win reg query "$dumps\\$exe" /reg:64 >/dev/null 2>&1; then fail "left behind: the crash-dump key of $exe"; fi
done
[ "$(reg_value "$dumps" DumpCount)" = 'REG_DWORD 0x5' ] || fail "the uninstall took the administrator's own DumpCount"
[ -f "$jobfile" ] || fail "the uninstall removed the job file"
[ "$(reg_value 'HKCU\Software\TALVERIN' Language)" = 'REG_SZ English' ] || fail "the uninstall touched the user's settings"

say "an agent started afterwards keeps running"
win "$build/bin/vpagent.exe" >/dev/null 2>&1 </dev/null &
for _ in $(seq 20); do
  [ -n "$(agents)" ] && break
  sleep 0.1
done
sleep 1
[ -n "$(agents)" ] || fail "a new agent ended at once: the kill event was left set"
kill -0 "$holder" || fail "the kill event was not held all along"

# vpstop beside an agent ends it (the build's, as the installed one is gone).
stopper() { # exit status of vpstop.exe, and its seconds in $work/stop-seconds
  local start=$SECONDS rc
  set +e
  win "$build/bin/vpstop.exe" >/dev/null 2>&1 </dev/null
  rc=$?
  set -e
  echo $((SECONDS - start)) >"$work/stop-seconds"
  echo "$rc"
}
say "vpstop ends an agent through the kill event"
rc=$(stopper)
[ "$rc" = 0 ] && [ -z "$(agents)" ] || fail "vpstop exited $rc, agents: $(agents)"
kill "$holder"
wait "$holder" || true

say "vpstop ends an agent that does not answer its kill events, after its bound"
# A stuck agent, as far as vpstop knows: stopped where it stands.
win "$build/bin/vpagent.exe" >/dev/null 2>&1 </dev/null &
for _ in $(seq 50); do
  [ -n "$(agents)" ] && break
  sleep 0.1
done
[ -n "$(agents)" ] || fail "the agent did not start"
stuck=""
for pid in $(pgrep -f 'vpagent.exe'); do # this prefix's agent (other prefixes may run theirs)
  if tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX"; then stuck=$pid; fi
done
[ -n "$stuck" ] || fail "the agent's process cannot be found"
kill -STOP "$stuck"
rc=$(stopper)
# 1: terminated once the 10 s bound had passed.
[ "$rc" = 1 ] && [ -z "$(agents)" ] || fail "vpstop exited $rc, agents: $(agents)"
[ "$(cat "$work/stop-seconds")" -ge 10 ] || fail "vpstop terminated the agent after $(cat "$work/stop-seconds") s, before its bound"
say "passed"
