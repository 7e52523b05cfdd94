#!/bin/bash
# Installing and packaging: the installed programs run, the manual page
# renders under each program's name, both packages hold the same files, the
# .deb passes lintian with stripped programs and the dependencies that its
# fallback names too, and the source package holds the tracked tree without
# build trees.  FILERATE_SOURCE and FILERATE_BUILD name the trees.
# shellcheck source=tests/lib.sh
. "$(dirname "$0")/lib.sh"
src=${FILERATE_SOURCE:?FILERATE_SOURCE must name the source tree}
build=${FILERATE_BUILD:?FILERATE_BUILD must name the build tree}
need cpack

begin "cmake --install into a scratch prefix"
stage=$work/stage
DESTDIR=$stage cmake --install "$build" --prefix /usr/local >"$out" 2>"$err" ||
  fail "install failed: $(cat "$err")"
bin=$stage/usr/local/bin man1=$stage/usr/local/share/man/man1
for name in filerate-256 filerate-4096; do
  [ "$("$bin/$name" --version)" = "$name $("$P256" --version | cut -d' ' -f2)" ] ||
    fail "installed $name does not run"
  run "${QUICK[@]}" "$bin/$name" 1 "$dir"
  expect_rc 0
  expect_left
  [ "$(readlink "$man1/$name.1.gz")" = filerate.1.gz ] || fail "$name.1.gz is not a link to filerate.1.gz"
done
# Compressed as Debian compresses pages: the most, without name or time.
gzip -t "$man1/filerate.1.gz" || fail "filerate.1.gz is not gzip"
[ "$(od -An -tx1 -j3 -N5 "$man1/filerate.1.gz" | tr -d ' ')" = 0000000000 ] ||
  fail "filerate.1.gz keeps a name or a time"

begin "the installed page opens under each program's name"
if command -v man >/dev/null; then
  for name in filerate-256 filerate-4096; do
    man -l "$man1/$name.1.gz" 2>/dev/null | grep -q "$name.*\[seconds \[directory\]\]" ||
      fail "man -l $name.1.gz does not render the page"
  done
else
  skip "man is not installed"
fi

begin "cpack makes a tar.gz with the programs, the page and the licence"
(cd "$work" && cpack --config "$build/CPackConfig.cmake" -B "$work/pkg") >"$out" 2>&1 ||
  fail "cpack failed: $(tail -5 "$out")"
want="./usr/bin/filerate-256 ./usr/bin/filerate-4096 ./usr/share/doc/filerate/changelog.gz ./usr/share/doc/filerate/copyright ./usr/share/man/man1/filerate-256.1.gz ./usr/share/man/man1/filerate-4096.1.gz ./usr/share/man/man1/filerate.1.gz"
# The companion command joins the packages when it is built; the MPI
# program joins the tar.gz, and has a package of its own.
companion=$(sed -n 's/^FILERATE_COMPANION:BOOL=//p' "$build/CMakeCache.txt")
[ "$companion" = ON ] && want="./usr/bin/filerate $want"
want_mpi=
[ "$(sed -n 's/^FILERATE_MPI:BOOL=//p' "$build/CMakeCache.txt")" = ON ] &&
  want_mpi="./usr/bin/filerate-mpi ./usr/share/doc/filerate-mpi/changelog.gz ./usr/share/doc/filerate-mpi/copyright ./usr/share/man/man1/filerate-mpi.1.gz"
# The tar.gz is relocatable: its tree starts at the prefix.
tgz=$(echo "$work"/pkg/filerate-*.tar.gz)
have=$(tar tzf "$tgz" | grep -v '/$' | sed 's|^[^/]*/|./usr/|' | sort | tr '\n' ' ')
all=$(echo "$want $want_mpi" | tr ' ' '\n' | sed '/^$/d' | sort | tr '\n' ' ')
[ "$have" = "$all" ] || fail "tar.gz holds '$have'"

begin "the deb holds the programs stripped, the page, the licence and no MPI"
deb=$(echo "$work"/pkg/filerate_*.deb)
if command -v dpkg-deb >/dev/null; then
  have=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort | tr '\n' ' ')
  [ "$have" = "$want " ] || fail "deb holds '$have'"
  mkdir "$work/deb" && dpkg-deb -x "$deb" "$work/deb"
  for program in "$work"/deb/usr/bin/*; do
    readelf -S "$program" | grep -q '\.symtab' && fail "${program##*/} is not stripped"
  done
  cmp -s "$src/packaging/copyright" "$work/deb/usr/share/doc/filerate/copyright" ||
    fail "the copyright file is not the project's"
  dpkg-deb -f "$deb" Maintainer | grep -qx 'filerate developers <filerate-dev@lists.filerate.org>' ||
    fail "maintainer: $(dpkg-deb -f "$deb" Maintainer)"
  dpkg-deb -f "$deb" Depends | grep -q mpi && fail "the filerate package depends on MPI"
else
  skip "dpkg-deb is not installed"
fi

begin "filerate-mpi is a package of its own, the one that needs Open MPI"
mpi_deb=$(echo "$work"/pkg/filerate-mpi_*.deb)
if [ -z "$want_mpi" ]; then
  [ ! -e "$mpi_deb" ] || fail "a filerate-mpi package without FILERATE_MPI"
elif command -v dpkg-deb >/dev/null; then
  have=$(dpkg-deb -c "$mpi_deb" | awk '$1 !~ /^d/ { print $6 }' | sort | tr '\n' ' ')
  [ "$have" = "$want_mpi " ] || fail "filerate-mpi deb holds '$have'"
  dpkg-deb -f "$mpi_deb" Depends | grep -Eq '^filerate \(= [^)]+\), openmpi-bin, .*libopenmpi' ||
    fail "filerate-mpi depends on: $(dpkg-deb -f "$mpi_deb" Depends)"
else
  skip "dpkg-deb is not installed"
fi

begin "the deb passes lintian without errors or warnings"
if command -v lintian >/dev/null; then
  # lintian leaves its caches (mldbm-elf-*) in TMPDIR: in the scratch tree.
  TMPDIR=$work lintian --fail-on error,warning "$deb" ${want_mpi:+"$mpi_deb"} >"$out" 2>&1 ||
    fail "lintian: $(cat "$out")"
else
  skip "lintian is not installed"
fi

begin "without dpkg-shlibdeps the deb depends on the packages it finds"
if command -v dpkg-deb >/dev/null; then
  # dpkg-shlibdeps adds versions; the fallback names the same packages.
  found=$(dpkg-deb -f "$deb" Depends | sed 's/ *([^)]*)//g; s/, */ /g')
  scratch=()
  read_generator scratch
  cmake -S "$src" -B "$work/nodeps" "${scratch[@]}" -DFILERATE_TESTS=OFF -DDPKG_SHLIBDEPS=NO \
    -DFILERATE_COMPANION="$companion" >"$out" 2>&1 || fail "configure: $(tail -5 "$out")"
  fallback=$(sed -n 's/^set(CPACK_DEBIAN_PACKAGE_DEPENDS "\(.*\)")$/\1/p' \
    "$work/nodeps/CPackConfig.cmake" | sed 's/, */ /g')
  if [ -z "$found" ] || [ "$fallback" != "$found" ]; then
    fail "the fallback is '$fallback', dpkg-shlibdeps finds '$found'"
  fi
else
  skip "dpkg-deb is not installed"
fi

begin "the source package is the tracked tree without build trees"
(cd "$work" && cpack --config "$build/CPackSourceConfig.cmake" -B "$work/src") >"$out" 2>&1 ||
  fail "cpack failed: $(tail -5 "$out")"
grep -qi warning "$out" && fail "cpack warns: $(cat "$out")"
tar tzf "$work"/src/filerate-*-Source.tar.gz | sed 's|^[^/]*/||' | grep -v '/$' |
  sort >"$work/have"
grep -E '(^|/)(build|\.git)(/|$)|CMakeCache' "$work/have" &&
  fail "build trees or the repository in the source package"

begin "the source package holds every tracked file"
if git -C "$src" rev-parse --git-dir >/dev/null 2>&1; then
  git -C "$src" ls-files | sort | comm -23 - "$work/have" >"$work/lacking"
  [ ! -s "$work/lacking" ] || fail "tracked files missing: $(cat "$work/lacking")"
else
  skip "the source tree is not a git checkout"
fi

finish
