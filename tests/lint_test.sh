#!/bin/bash
# Static checks, one per argument: man, shellcheck, clang-tidy, cppcheck.
# FILERATE_SOURCE and FILERATE_BUILD name the source and build trees.
# shellcheck source=tests/lib.sh
. "$(dirname "$0")/lib.sh"
src=${FILERATE_SOURCE:?} build=${FILERATE_BUILD:?}

case $1 in
man)
  begin "the manual page lints clean"
  if command -v mandoc >/dev/null; then
    mandoc -Tlint -Wwarning "$src/filerate.1" >"$err" 2>&1 || fail "$(cat "$err")"
    render() { mandoc -Tascii "$src/filerate.1" | col -b; }
  else
    need groff
    groff -mandoc -ww -z "$src/filerate.1" 2>"$err"
    [ ! -s "$err" ] || fail "$(cat "$err")"
    render() { groff -mandoc -Tascii -P-c "$src/filerate.1" | col -b; }
  fi
  begin "--help agrees with the page's synopsis"
  synopsis=$(render | sed -n '/^SYNOPSIS/,/^DESCRIPTION/p' | sed '1d;$d;s/^ *//' |
    grep '^filerate-')
  usage=$(for p in "$P256" "$P4096"; do "$p" --help | sed -n '1,2p'; done |
    sed 's/^usage: //;s/^ *//;s/^[^ ]*\///')
  [ "$synopsis" = "$usage" ] || fail "synopsis '$synopsis' but usage '$usage'"
  ;;
shellcheck)
  need shellcheck
  begin "shellcheck on every shell script"
  # Shell scripts by name or by their first line (bench/run is Python).
  mapfile -t scripts < <(cd "$src" && git ls-files 2>/dev/null | while read -r f; do
    case $f in
    *.sh) echo "$f" ;;
    *) head -n 1 "$f" | grep -Eq '^#!.*[/ ](ba)?sh$' && echo "$f" ;;
    esac
  done)
  [ ${#scripts[@]} -gt 0 ] || mapfile -t scripts < <(cd "$src" && ls tests/*.sh .ci/run)
  (cd "$src" && shellcheck -x "${scripts[@]}") >"$out" 2>&1 || fail "$(cat "$out")"
  ;;
clang-tidy)
  need clang-tidy
  # The programs' own code; the tests are mostly GoogleTest's macros.
  begin "clang-tidy on the programs' sources"
  mapfile -t sources < <(cd "$src" && ls src/*.cc src/*/*.cc bench/*.cc 2>/dev/null)
  # One file at a time, one for each usable CPU: the libraries' headers make
  # each slow.
  (cd "$src" && printf '%s\n' "${sources[@]}" |
    xargs -P "$(nproc)" -n 1 clang-tidy -p "$build" --quiet --warnings-as-errors='*') \
    >"$out" 2>&1 || fail "$(grep -E 'warning|error' "$out" | head -20)"
  ;;
cppcheck)
  need cppcheck
  begin "cppcheck on the programs' sources"
  cppcheck --project="$build/compile_commands.json" --quiet --error-exitcode=1 \
    --enable=warning,performance,portability --inline-suppr \
    --file-filter="$src/src/*" --file-filter="$src/bench/*" >"$out" 2>&1 ||
    fail "$(cat "$out")"
  [ ! -s "$out" ] || fail "$(cat "$out")"
  ;;
*)
  echo "usage: lint_test.sh man|shellcheck|clang-tidy|cppcheck" >&2
  exit 2
  ;;
esac

finish
