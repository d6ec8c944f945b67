#!/usr/bin/env bash
# Checks what a sysop gets from a build:
#   install       the tree of `cmake --install`: every program with its man page, the
#                 licence and changelog, no compiler notes left in the programs;
#   package       the Debian package CPack makes: lintian finds no error or warning, the
#                 programs are hardened, and both utilities run from the unpacked package on a
#                 small door directory (skipped, status 77, without dpkg-deb or lintian);
#   reproducible  two more builds of the programs from copies of the sources in two other
#                 places, built and installed stripped, hold the same bytes and no path of
#                 either place.
#   check-package.sh install|package|reproducible BUILD-DIR VERSION
set -euo pipefail
mode=$1 build=$(cd "$2" && pwd) version=$3
source_dir=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# A value of the build's CMake cache ("" when unset).
cacheValue() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }

# Every man page groff-clean, whatis-parsable and stamped with the build's version. The two
# utilities' pages have every section their users look for; any other program's the core ones.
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
  local section sections=(NAME SYNOPSIS DESCRIPTION "EXIT STATUS")
  case $program in tallyrix | pagewell) sections+=(FILES ENVIRONMENT EXAMPLES NOTES) ;; esac
  for section in "${sections[@]}"; do
    grep -q "^\.SH \"\?$section\"\?\$" <<<"$text" || fail "$page: no $section section"
  done
}

# --help and --version alone: text on standard output, nothing on standard error, status 0.
checkHelpAndVersion() {
  local bin=$1 program status
  program=$(basename "$bin")
  "$bin" --version >"$scratch/out" 2>"$scratch/err" </dev/null || fail "$program --version exited $?"
  [ "$(head -n 1 "$scratch/out")" = "$program (quorvel-utilities) $version" ] ||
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

# The programs of an install tree's bin directory, one a line; tallyrix and pagewell among them.
programsIn() {
  local bin=$1 programs
  programs=$(find "$bin" -mindepth 1 -maxdepth 1 -printf '%f\n' | LC_ALL=C sort)
  grep -qx tallyrix <<<"$programs" || fail "$bin holds no tallyrix"
  grep -qx pagewell <<<"$programs" || fail "$bin holds no pagewell"
  echo "$programs"
}

# An installed tree (PREFIX, with bin/ and share/): every program executable, with its man
# page and the checks above; every man page a program's; the documents; no .comment or .note.
checkTree() {
  local prefix=$1 program page programs sections doc=$1/share/doc/quorvel-utilities
  programs=$(programsIn "$prefix/bin")
  for program in $programs; do
    [ -f "$prefix/bin/$program" ] && [ -x "$prefix/bin/$program" ] ||
      fail "bin/$program is not an executable file"
    [ -f "$prefix/share/man/man1/$program.1.gz" ] || fail "$program has no man page"
    checkManPage "$prefix/share/man/man1/$program.1.gz" "$program"
    checkHelpAndVersion "$prefix/bin/$program"
    sections=$(readelf -SW "$prefix/bin/$program")
    ! grep -qE ' \.(comment|note) ' <<<"$sections" || fail "bin/$program keeps a .comment or .note"
  done
  for page in "$prefix"/share/man/man1/*; do
    grep -qx "$(basename "$page" .1.gz)" <<<"$programs" || fail "$page is no program's man page"
  done
  checkDocuments "$doc"
}

# The package's copyright file carries the terms of LICENSE word for word, and its changelog
# names this version first.
checkDocuments() {
  local doc=$1 terms copyright
  [ -f "$doc/copyright" ] || fail "no $doc/copyright"
  # LICENSE's terms start after its copyright line; in the copyright file they are the
  # License paragraph's lines, indented by one blank, "." for an empty line.
  terms=$(sed '1,/^Copyright (c)/d' "$source_dir/LICENSE" | sed '/./,$!d')
  copyright=$(awk 'terms && /^ / {sub(/^ /, ""); sub(/^\.$/, ""); print; next} {terms = 0}
                   prev == "" && $0 == "License: Expat" {terms = 1} {prev = $0}' "$doc/copyright")
  [ -n "$terms" ] && [ "$terms" = "$copyright" ] || fail "$doc/copyright does not carry LICENSE's terms"
  grep -q '^Copyright: 2026 The Tallyrix and Pagewell project$' "$doc/copyright" ||
    fail "$doc/copyright names no copyright holder"
  grep -q '^Copyright (c) 2026 The Tallyrix and Pagewell project$' "$source_dir/LICENSE" ||
    fail "LICENSE names another copyright holder"
  gzip -t "$doc/changelog.gz" || fail "changelog.gz is not a valid gzip file"
  zcat "$doc/changelog.gz" | head -n 1 | grep -qx "quorvel-utilities ($version) unstable; urgency=medium" ||
    fail "the changelog does not start with version $version"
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

  # cardtool on the sorted door: no problem, both cards exported, the listing as a one-page
  # PDF beside the door, and nothing in the door changed.
  local before
  before=$(cd "$door" && ls -l --time-style=full-iso && cat ./*)
  (cd "$door" && "$bin/cardtool" check quorvel.cfg >"$scratch/out" 2>"$scratch/err" </dev/null) ||
    fail "cardtool check found problems: $(cat "$scratch/out" "$scratch/err")"
  grep -q "^no problems found\$" "$scratch/out" || fail "cardtool check: $(cat "$scratch/out")"
  (cd "$door" && "$bin/cardtool" export quorvel.cfg >"$scratch/out" 2>"$scratch/err" </dev/null) ||
    fail "cardtool export failed: $(cat "$scratch/err")"
  [ "$(grep -c $'\r$' "$scratch/out")" -eq 3 ] || fail "cardtool export: not a head and 2 cards"
  (cd "$door" && "$bin/cardtool" pdf -o "$scratch/listing.pdf" quorvel.cfg >"$scratch/out" \
    2>"$scratch/err" </dev/null) || fail "cardtool pdf failed: $(cat "$scratch/err")"
  [ "$(head -c 5 "$scratch/listing.pdf")" = "%PDF-" ] || fail "cardtool pdf wrote no PDF"
  local info
  info=$(pdfinfo "$scratch/listing.pdf") || fail "pdfinfo cannot read the PDF of cardtool pdf"
  grep -q '^Pages: *1$' <<<"$info" || fail "cardtool pdf: not one page"
  [ "$before" = "$(cd "$door" && ls -l --time-style=full-iso && cat ./*)" ] ||
    fail "cardtool changed the door directory"

  status=0
  (cd "$door" && "$bin/tallyrix" >/dev/null 2>&1 </dev/null) || status=$?
  [ "$status" -eq 1 ] || fail "tallyrix without arguments exited $status, not 1"
  status=0
  (cd "$door" && "$bin/pagewell" NO-SUCH.CFG >/dev/null 2>&1 </dev/null) || status=$?
  [ "$status" -eq 2 ] || fail "pagewell on a missing configuration exited $status, not 2"
}

# A packaged program hardened as Debian builds: position-independent, relocations read-only
# after start-up (RELRO and BIND_NOW), the stack protector in use.
checkHardened() {
  local bin=$1 program header dynamic segments symbols
  program=$(basename "$bin")
  # Read whole first: grep -q stopping early would fail readelf's pipe under pipefail.
  header=$(readelf -hW "$bin") dynamic=$(readelf -dW "$bin") segments=$(readelf -lW "$bin")
  symbols=$(readelf --dyn-syms -W "$bin")
  grep -q 'Type: *DYN' <<<"$header" || fail "$program is not position-independent"
  grep -q 'FLAGS_1.*PIE' <<<"$dynamic" || fail "$program is not marked PIE"
  grep -q 'GNU_RELRO' <<<"$segments" || fail "$program has no RELRO segment"
  grep -qE 'BIND_NOW|FLAGS_1.* NOW' <<<"$dynamic" || fail "$program is not BIND_NOW"
  grep -q '__stack_chk_fail' <<<"$symbols" || fail "$program has no stack protector"
}

# The checked library calls (_FORTIFY_SOURCE=2) in every compilation of an optimised build
# without sanitizers. lintian cannot see them in programs whose calls are all checked at
# compile time or sized at run time, so the build's compile commands are checked instead.
checkFortified() {
  local commands=$build/compile_commands.json
  case $(cacheValue CMAKE_BUILD_TYPE) in Release | RelWithDebInfo | MinSizeRel) ;; *) return 0 ;; esac
  [ "$(cacheValue DOOR_SANITIZE)" != ON ] && [ "$(cacheValue DOOR_FUZZ)" != ON ] || return 0
  [ -f "$commands" ] || fail "no $commands"
  local compiles unfortified
  compiles=$(grep -c '"command":' "$commands")
  unfortified=$(grep '"command":' "$commands" | grep -vc -- '-D_FORTIFY_SOURCE=2' || true)
  [ "$compiles" -gt 0 ] && [ "$unfortified" -eq 0 ] ||
    fail "$unfortified of $compiles compilations lack -D_FORTIFY_SOURCE=2"
}

# Copies the sources (what git tracks or would track, else everything but build directories)
# to DEST, builds the programs there in BUILD-DIR as the checked build was configured, and
# installs them stripped into PREFIX.
buildCopy() {
  local dest=$1 copy_build=$2 prefix=$3
  mkdir -p "$dest"
  if git -C "$source_dir" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    (cd "$source_dir" && git ls-files -z --cached --others --exclude-standard |
      xargs -0 -r sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
      tar --null -T - -cf -) | tar -xf - -C "$dest"
  else
    (cd "$source_dir" && tar --exclude='./build' --exclude='./build-*' -cf - .) | tar -xf - -C "$dest"
  fi
  cmake -S "$dest" -B "$copy_build" -G "$(cacheValue CMAKE_GENERATOR)" \
    -DCMAKE_BUILD_TYPE="$(cacheValue CMAKE_BUILD_TYPE)" \
    -DCMAKE_CXX_COMPILER="$(cacheValue CMAKE_CXX_COMPILER)" \
    -DDOOR_TESTS=OFF -DDOOR_BENCH=OFF -DDOOR_SANITIZE=OFF -DDOOR_FUZZ=OFF >"$scratch/log" 2>&1 ||
    { cat "$scratch/log"; fail "configuring the copy in $dest failed"; }
  cmake --build "$copy_build" -j 4 >"$scratch/log" 2>&1 ||
    { cat "$scratch/log"; fail "building the copy in $dest failed"; }
  cmake --install "$copy_build" --strip --prefix "$prefix" >/dev/null ||
    fail "installing the copy in $dest failed"
}

case $mode in
  install)
    prefix="$scratch/prefix"
    cmake --install "$build" --prefix "$prefix" >/dev/null
    checkTree "$prefix"
    [ ! -e "$prefix/share/lintian" ] || fail "a plain install holds the package's lintian overrides"
    checkRealRun "$prefix/bin"
    ;;
  package)
    command -v dpkg-deb >/dev/null || { echo "dpkg-deb is not installed: skipped"; exit 77; }
    command -v lintian >/dev/null || { echo "lintian is not installed: skipped"; exit 77; }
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
    depends=$(dpkg-deb -f "$deb" Depends)
    for library in libc6 libstdc++6 libcairo2 libfontconfig1 fonts-dejavu-core; do
      grep -q "\b$library\b" <<<"$depends" || fail "package does not depend on $library: $depends"
    done
    # Every tag shown, pedantic ones too; an error or a warning fails the check. lintian warns
    # when run as root, as CI does.
    status=0
    lintian --fail-on error,warning --pedantic --display-info --show-overrides "$deb" \
      >"$scratch/lintian.log" 2>&1 || status=$?
    grep -v '^running with root privileges is not recommended!$' "$scratch/lintian.log" || true
    [ "$status" -eq 0 ] || fail "lintian found errors or warnings (status $status)"
    dpkg-deb -c "$deb" | awk '$1 ~ /^-/ && $NF ~ /usr\/bin\// && $1 != "-rwxr-xr-x" {exit 1}' ||
      fail "a program in the package is not mode 0755"
    root="$scratch/root"
    dpkg-deb -x "$deb" "$root"
    checkTree "$root/usr"
    [ -f "$root/usr/share/lintian/overrides/quorvel-utilities" ] || fail "no lintian overrides"
    programs=$(programsIn "$root/usr/bin")
    for program in $programs; do checkHardened "$root/usr/bin/$program"; done
    checkFortified
    checkRealRun "$root/usr/bin"
    ;;
  reproducible)
    command -v git >/dev/null || command -v tar >/dev/null || fail "neither git nor tar"
    # Two places of different depth and length; the first builds inside its sources, the
    # second beside them.
    buildCopy "$scratch/one/src" "$scratch/one/src/build" "$scratch/installed-one"
    buildCopy "$scratch/second-place/quorvel-utilities" "$scratch/second-place/out" \
      "$scratch/installed-two"
    one=$(cd "$scratch/installed-one" && find . -type f | LC_ALL=C sort)
    two=$(cd "$scratch/installed-two" && find . -type f | LC_ALL=C sort)
    [ "$one" = "$two" ] || fail "the two installs hold different files:"$'\n'"$one"$'\n'"--"$'\n'"$two"
    grep -q '^\./bin/tallyrix$' <<<"$one" || fail "the installs hold no bin/tallyrix"
    while read -r file; do
      cmp -s "$scratch/installed-one/$file" "$scratch/installed-two/$file" ||
        fail "$file differs between the two builds"
      ! grep -aqE "$scratch/(one|second-place)" "$scratch/installed-one/$file" ||
        fail "$file holds the path of its build"
    done <<<"$one"
    echo "$(wc -l <<<"$one") installed files, byte for byte the same from both places"
    ;;
  *) fail "unknown mode $mode" ;;
esac
echo "ok: $mode"
