#!/usr/bin/env bash
# Checks what a sysop gets from a build: `install` checks the tree of `cmake --install` (both
# programs, both man pages), `package` builds the Debian package with CPack, unpacks it and
# runs both programs from it on a small door directory. Exits 77 (skipped) without dpkg-deb.
#   check-package.sh install|package BUILD-DIR VERSION
set -euo pipefail
mode=$1 build=$2 version=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# Every man page groff-clean, whatis-parsable and stamped with the build's version.
checkManPage() {
  local page=$1 program=$2 text
  gzip -t "$page" || fail "$page is not a valid gzip file"
  text=$(zcat "$page")
  local warnings
  warnings=$(groff -man -ww -z <<<"$text" 2>&1) || fail "groff failed on $page"
  [ -z "$warnings" ] || fail "groff warns on $page: $warnings"
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || fail "man -l failed on $page"
  [ -z "$warnings" ] || fail "man -l warns on $page: $warnings"
  lexgrog "$page" | grep -q "\"$program - " || fail "$page: no NAME line for $program"
  grep -q "^\.TH ${program^^} 1 \"[^\"]*\" \"quorvel-utilities $version\"" <<<"$text" ||
    fail "$page: .TH does not name version $version"
  local section
  for section in NAME SYNOPSIS DESCRIPTION FILES "EXIT STATUS" ENVIRONMENT EXAMPLES NOTES; do
    grep -q "^\.SH \"\?$section\"\?\$" <<<"$text" || fail "$page: no $section section"
  done
}

# --help and --version alone: text on standard output, nothing on standard error, status 0.
checkHelpAndVersion() {
  local bin=$1 program status
  program=$(basename "$bin")
  "$bin" --version >"$scratch/out" 2>"$scratch/err" </dev/null || fail "$program --version exited $?"
  [ "$(cat "$scratch/out")" = "$program $version" ] ||
    fail "$program --version printed '$(cat "$scratch/out")'"
  [ ! -s "$scratch/err" ] || fail "$program --version wrote to standard error"
  "$bin" --help >"$scratch/out" 2>"$scratch/err" </dev/null || fail "$program --help exited $?"
  grep -q "^Usage: $program " "$scratch/out" || fail "$program --help shows no usage line"
  [ ! -s "$scratch/err" ] || fail "$program --help wrote to standard error"
  # Anything else is a command tail: --help next to another word is not help.
  status=0
  "$bin" --help extra >"$scratch/out" 2>&1 </dev/null || status=$?
  [ "$status" -ne 0 ] || fail "$program '--help extra' was taken as help"
}

# One 602-byte card record: status, an all-zero date, then the text fields padded with blanks.
cardRecord() {
  local status=$1 business=$2 name=$3 phone=$4
  if [ "$status" = 1 ]; then printf '\001\000'; else printf '\000\000'; fi
  printf '\000\000\000\000\000\000\000\000'
  printf '%-20s%-20s%-20s%-60s%-50s%-50s%-35s%-35s%-14s%-72s%-72s%-72s%-72s' \
    "Top one" "Top two" "Top three" "$business" "Detail one" "Detail two" "$name" "" "$phone" \
    "A note" "" "" ""
}

# Runs the sort and the print from the given bin directory on a door directory of two
# categories, spelled in lower case: three cards in cat1.dat, one of them inactive, and no
# card file yet for category 2.
checkRealRun() {
  local bin=$1 door="$scratch/door" status
  mkdir -p "$door"
  printf 'Door\r\nThe Provider\r\n\r\n\r\nCards of the Board\r\n(555) 010-0199\r\n\r\n\r\n\r\nShops\r\nTrades\r\n' \
    >"$door/QUORVEL.CFG"
  {
    printf '\002\000'; printf '%600s' ""
    cardRecord 1 "Zeta Zinc" "Zed Zane" "555-0003"
    cardRecord 0 "Old Shop" "Gone Away" "555-0009"
    cardRecord 1 "The Acme Works" "Ann Able" "555-0001"
  } >"$door/cat1.dat"
  [ "$(stat -c %s "$door/cat1.dat")" -eq $((4 * 602)) ] || fail "fixture card file is not 4 records"

  status=0
  (cd "$door" && "$bin/tallyrix" quorvel.cfg 3 >"$scratch/out" 2>"$scratch/err" </dev/null) || status=$?
  [ "$status" -eq 0 ] || fail "tallyrix exited $status: $(cat "$scratch/err")"
  grep -q "^Shops - SORTED" "$scratch/out" || fail "tallyrix did not sort Shops: $(cat "$scratch/out")"
  grep -q "^Trades - No need to sort\.\$" "$scratch/out" || fail "tallyrix: no line for Trades"
  [ "$(stat -c %s "$door/cat1.dat")" -eq $((3 * 602)) ] || fail "cat1.dat does not hold 2 cards"
  [ "$(dd if="$door/cat1.dat" bs=1 skip=$((602 + 70)) count=14 2>/dev/null)" = "The Acme Works" ] ||
    fail "cat1.dat is not in business-name order"
  [ "$(stat -c %s "$door/CAT2.DAT")" -eq 602 ] || fail "the census did not create CAT2.DAT"
  [ ! -e "$door/tallyrix.tmp" ] || fail "tallyrix left tallyrix.tmp"

  status=0
  (cd "$door" && "$bin/pagewell" quorvel.cfg >"$scratch/out" 2>"$scratch/err" </dev/null) || status=$?
  [ "$status" -eq 0 ] || fail "pagewell exited $status: $(cat "$scratch/err")"
  grep -q "Printing 2 of 2" "$scratch/out" || fail "pagewell showed no progress"
  grep -q "^ *DONE\$" "$scratch/out" || fail "pagewell did not end with DONE"
  # 14 lines of header, 7 for the one category, 19 for each of its two cards, CR LF ends.
  [ "$(wc -l <"$door/CARDS.TXT")" -eq $((14 + 7 + 2 * 19)) ] || fail "CARDS.TXT has the wrong length"
  [ "$(grep -c $'\r$' "$door/CARDS.TXT")" -eq $((14 + 7 + 2 * 19)) ] || fail "CARDS.TXT lines lack CR LF"
  grep -q "The Acme Works" "$door/CARDS.TXT" || fail "CARDS.TXT does not list the cards"

  status=0
  (cd "$door" && "$bin/tallyrix" >/dev/null 2>&1 </dev/null) || status=$?
  [ "$status" -eq 1 ] || fail "tallyrix without arguments exited $status, not 1"
  status=0
  (cd "$door" && "$bin/pagewell" NO-SUCH.CFG >/dev/null 2>&1 </dev/null) || status=$?
  [ "$status" -eq 2 ] || fail "pagewell on a missing configuration exited $status, not 2"
}

case $mode in
  install)
    prefix="$scratch/prefix"
    cmake --install "$build" --prefix "$prefix" >/dev/null
    expected=$'bin/pagewell\nbin/tallyrix\nshare/man/man1/pagewell.1.gz\nshare/man/man1/tallyrix.1.gz'
    installed=$(cd "$prefix" && find . -type f -printf '%P\n' | LC_ALL=C sort)
    [ "$installed" = "$expected" ] || fail "the install tree holds:"$'\n'"$installed"
    for program in tallyrix pagewell; do
      [ -x "$prefix/bin/$program" ] || fail "bin/$program is not executable"
      checkManPage "$prefix/share/man/man1/$program.1.gz" "$program"
      checkHelpAndVersion "$prefix/bin/$program"
    done
    checkRealRun "$prefix/bin"
    ;;
  package)
    command -v dpkg-deb >/dev/null || { echo "dpkg-deb is not installed: skipped"; exit 77; }
    cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/pkg" >"$scratch/cpack.log" ||
      { cat "$scratch/cpack.log"; fail "cpack failed"; }
    debs=("$scratch"/pkg/*.deb)
    [ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single .deb"
    deb=${debs[0]}
    [ "$(basename "$deb")" = "quorvel-utilities_${version}_$(dpkg --print-architecture).deb" ] ||
      fail "unexpected package file name $(basename "$deb")"
    [ "$(dpkg-deb -f "$deb" Package)" = quorvel-utilities ] || fail "wrong package name"
    [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version is not $version"
    [ "$(dpkg-deb -f "$deb" Section)" = utils ] || fail "package section is not utils"
    dpkg-deb -f "$deb" Maintainer | grep -q '@' || fail "package has no maintainer address"
    depends=$(dpkg-deb -f "$deb" Depends)
    for library in libc6 libstdc++6; do
      grep -q "\b$library\b" <<<"$depends" || fail "package does not depend on $library: $depends"
    done
    contents=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $NF}' | LC_ALL=C sort)
    expected=$'./usr/bin/pagewell\n./usr/bin/tallyrix\n./usr/share/man/man1/pagewell.1.gz\n./usr/share/man/man1/tallyrix.1.gz'
    [ "$contents" = "$expected" ] || fail "the package holds:"$'\n'"$contents"
    dpkg-deb -c "$deb" | awk '$1 ~ /^-/ && $NF ~ /usr\/bin\// && $1 != "-rwxr-xr-x" {exit 1}' ||
      fail "a program in the package is not mode 0755"
    root="$scratch/root"
    dpkg-deb -x "$deb" "$root"
    for program in tallyrix pagewell; do
      checkManPage "$root/usr/share/man/man1/$program.1.gz" "$program"
      checkHelpAndVersion "$root/usr/bin/$program"
    done
    checkRealRun "$root/usr/bin"
    ;;
  *) fail "unknown mode $mode" ;;
esac
echo "ok: $mode"
