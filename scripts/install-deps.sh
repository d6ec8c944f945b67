#!/usr/bin/env bash
# Installs the Debian packages a task needs, through apt-get, when any is missing.
#   install-deps.sh             what scripts/test.sh uses: the groups build, test, package,
#                               fuzz and style
#   install-deps.sh build       what builds and installs the programs (scripts/demo.sh)
#   install-deps.sh GROUP...    the packages of the groups named
#   install-deps.sh --list [GROUP...]   prints the packages instead of installing them
set -euo pipefail

# One package a line: its group, its name, what uses it.
table='
build    cmake               the build
build    ninja-build         the build generator of every script
build    g++                 the compiler
build    libxxhash-dev       the digest tallyrix takes of each card file (XXH3)
build    binutils            objcopy, which takes .comment and .note out of installed programs
build    pkgconf             pkg_check_modules in CMake finds cairo, fontconfig and libxxhash
build    libcairo2-dev       cardtool pdf: cairo, its PDF surface and FreeType font faces
build    libfontconfig-dev   cardtool pdf: finds the listing font
build    libfreetype-dev     cardtool pdf: the outlines of the font, through cairo
build    fonts-dejavu-core   cardtool pdf: DejaVu Sans Mono, the font it embeds
test     libgtest-dev        the unit and robustness tests
test     util-linux          the bad-input tests run a utility as another user (setpriv)
test     poppler-utils       the cardtool pdf tests read the PDF back (pdftotext, pdffonts, pdfinfo)
test     fusefat             the FAT tests mount a FAT image through FUSE
test     dosfstools          the FAT tests make the image (mkfs.fat)
test     locales             the console tests make IBM437 and Latin-1 locales with localedef
package  dpkg-dev            CPack: dpkg-shlibdeps works out the package dependencies
package  file                CPack: finds the programs to hand to dpkg-shlibdeps
package  groff-base          check-package.sh: every man page through groff
package  man-db              check-package.sh: man -l and lexgrog on every man page
package  lintian             check-package.sh: the Debian package checked
fuzz     clang               scripts/fuzz.sh builds the fuzz targets with clang
fuzz     libclang-rt-14-dev  libFuzzer and the sanitizer runtimes for clang
style    clang-format        scripts/check-style.sh: the layout of every source file
style    clang-tidy          scripts/check-style.sh: naming and bug-prone code
bench    strace              bench/run.sh: the system calls of each run, when it is there
'
default_groups=(build test package fuzz style)

list=0
if [ "${1:-}" = --list ]; then list=1; shift; fi
groups=("$@")
((${#groups[@]})) || groups=("${default_groups[@]}")

packages=()
for group in "${groups[@]}"; do
  found=$(awk -v g="$group" '$1 == g {print $2}' <<<"$table")
  [ -n "$found" ] || { echo "install-deps.sh: no group '$group'" >&2; exit 2; }
  packages+=($found)
done
if ((list)); then printf '%s\n' "${packages[@]}"; exit 0; fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
