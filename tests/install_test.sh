#!/bin/bash
# Installing and packaging: the installed programs run, the manual page
# renders under each program's name, and both packages hold the same files.
# FILERATE_BUILD names the build tree.
# shellcheck source=tests/lib.sh
. "$(dirname "$0")/lib.sh"
build=${FILERATE_BUILD:?FILERATE_BUILD must name the build tree}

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
  if command -v man >/dev/null; then
    man -l "$man1/$name.1" 2>/dev/null | grep -q "$name.*\[seconds \[directory\]\]" ||
      fail "man -l $name.1 does not render the page"
  else
    skip "man is not installed"
  fi
done
[ -f "$man1/filerate.1" ] || fail "no filerate.1"

begin "cpack makes a tar.gz and a deb with the programs and the page"
need cpack
(cd "$work" && cpack --config "$build/CPackConfig.cmake" -B "$work/pkg") >"$out" 2>&1 ||
  fail "cpack failed: $(tail -5 "$out")"
want="./usr/bin/filerate-256 ./usr/bin/filerate-4096 ./usr/share/man/man1/filerate-256.1 ./usr/share/man/man1/filerate-4096.1 ./usr/share/man/man1/filerate.1"
# The companion command joins the packages when it is built.
[ -x "$build/filerate" ] && want="./usr/bin/filerate $want"
# The tar.gz is relocatable: its tree starts at the prefix.
tgz=$(echo "$work"/pkg/filerate-*.tar.gz)
have=$(tar tzf "$tgz" | grep -v '/$' | sed 's|^[^/]*/|./usr/|' | sort | tr '\n' ' ')
[ "$have" = "$want " ] || fail "tar.gz holds '$have'"
if command -v dpkg-deb >/dev/null; then
  have=$(dpkg-deb -c "$work"/pkg/filerate_*.deb | awk '$1 !~ /^d/ { print $6 }' | sort | tr '\n' ' ')
  [ "$have" = "$want " ] || fail "deb holds '$have'"
else
  skip "dpkg-deb is not installed"
fi

finish
