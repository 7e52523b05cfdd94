#!/bin/bash
# The build in scratch trees, one part per argument:
#   configure  what a configure refuses and says when a library is missing,
#              what it leaves out on request, and that a project embedding
#              filerate gets neither its tests nor its warnings;
#   pass       another FILERATE_BLOCKS_PER_PASS: the programs, the facts,
#              the unit tests and the filerate command all follow it.
# FILERATE_SOURCE names the source tree; CXX the compiler to build with.
# shellcheck source=tests/lib.sh
. "$(dirname "$0")/lib.sh"
src=${FILERATE_SOURCE:?FILERATE_SOURCE must name the source tree}
# The scratch trees have the compiler and the generator of the tree under
# test.
scratch=(-DCMAKE_CXX_COMPILER="${CXX:-c++}")
read_generator scratch

# configure NAME ARGS...: configures a scratch tree $work/NAME; $rc and the
# output in $out.
configure() {
  local name=$1
  shift
  cmake -S "$src" -B "$work/$name" "${scratch[@]}" "$@" >"$out" 2>&1
  rc=$?
}

# expect_said TEXT...: the configure output holds each TEXT.
expect_said() {
  local text flat
  flat=$(tr -s ' \n' ' ' <"$out")
  for text in "$@"; do
    [[ $flat == *"$text"* ]] || fail "does not say '$text': $(tail -20 "$out")"
  done
}

registered() { ctest --test-dir "$work/$1" -N | sed -n 's/^ *Test *#[0-9]*: //p'; }

configure_cases() {
  begin "a missing library of the command stops the configure and names its package"
  for library in nlohmann_json CLI11; do
    configure "no-$library" -DCMAKE_DISABLE_FIND_PACKAGE_"$library"=ON
    [ "$rc" -ne 0 ] || fail "configured without $library"
    expect_said nlohmann-json3-dev libcli11-dev -DFILERATE_COMPANION=OFF
  done

  begin "filerate-mpi asked for without MPI stops the configure and names the packages"
  configure no-mpi -DFILERATE_MPI=ON -DCMAKE_DISABLE_FIND_PACKAGE_MPI=ON
  [ "$rc" -ne 0 ] || fail "configured filerate-mpi without MPI"
  expect_said libopenmpi-dev openmpi-bin -DFILERATE_MPI=OFF

  begin "missing GoogleTest stops the configure and names its package"
  configure no-gtest -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
  [ "$rc" -ne 0 ] || fail "configured without GoogleTest"
  expect_said libgtest-dev -DFILERATE_TESTS=OFF

  begin "the two programs alone build without any library"
  configure programs -DFILERATE_COMPANION=OFF -DFILERATE_TESTS=OFF \
    -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON -DCMAKE_DISABLE_FIND_PACKAGE_CLI11=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DDPKG_SHLIBDEPS=NO
  [ "$rc" -eq 0 ] || fail "configure failed: $(tail -5 "$out")"
  cmake --build "$work/programs" >"$out" 2>&1 || fail "build failed: $(tail -5 "$out")"
  for program in filerate-256 filerate-4096; do
    [ -x "$work/programs/$program" ] || fail "no $program"
  done
  [ -e "$work/programs/filerate" ] && fail "the command was built"
  grep -qx 'set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6")' "$work/programs/CPackConfig.cmake" ||
    fail "the programs alone do not depend on libc6 alone"

  begin "without Python 3 there is no bench test, and everything else is there"
  configure no-python -DCMAKE_DISABLE_FIND_PACKAGE_Python3=ON
  [ "$rc" -eq 0 ] || fail "configure failed: $(tail -5 "$out")"
  registered no-python >"$work/without"
  # The Python benchmarks go; the one in C++ stays.
  grep -qE '^bench\.(smoke|calls)$' "$work/without" && fail "bench tests registered without Python"
  grep -q '^bench\.verdicts$' "$work/without" || fail "the verdicts' benchmark is missing"
  grep -q '^e2e\.companion$' "$work/without" || fail "the companion's test is missing"

  begin "a project that embeds filerate gets no tests and none of its warnings"
  mkdir "$work/outer"
  printf '%s\n' 'int main() { return 0; }' >"$work/outer/outer.cc"
  cat >"$work/outer/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(outer LANGUAGES CXX)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
enable_testing()
add_subdirectory("$src" filerate)
add_executable(outer outer.cc)
EOF
  cmake -S "$work/outer" -B "$work/outer-build" "${scratch[@]}" >"$out" 2>&1 ||
    fail "configure failed: $(tail -5 "$out")"
  registered outer-build | grep -q . && fail "tests registered: $(registered outer-build)"
  grep '"command"' "$work/outer-build/compile_commands.json" | grep 'outer\.cc' |
    grep -q -- '-Wconversion' && fail "the embedding project's code gets filerate's warnings"
  grep '"command"' "$work/outer-build/compile_commands.json" | grep 'filerate\.cc' |
    grep -q -- '-Wconversion' || fail "filerate's own code lost its warnings"
}

pass_cases() {
  local tree=$work/pass500 programs
  begin "a pass of 500 blocks: the programs print it and every reader follows"
  configure pass500 -DFILERATE_BLOCKS_PER_PASS=500
  [ "$rc" -eq 0 ] || fail "configure failed: $(tail -5 "$out")"
  cmake --build "$tree" -j "$(nproc)" --target filerate-256 filerate-4096 filerate-facts \
    filerate unit_tests lines_test checks_test >"$out" 2>&1 ||
    fail "build failed: $(tail -20 "$out")"
  FACTS=$tree/filerate-facts
  PASS=$("$FACTS" | awk '$1 == "blocks_per_pass" { print $2 }')
  [ "$PASS" = 500 ] || fail "filerate-facts says $PASS blocks a pass"
  for programs in filerate-256 filerate-4096; do
    run "${QUICK[@]}" "$tree/$programs" 1 "$dir"
    expect_rc 0
    mapfile -t lines < <(run_lines "$tree/$programs" 1)
    expect_err_lines "${lines[@]}"
  done
  for unit in unit_tests lines_test checks_test; do
    "$tree/tests/$unit" --gtest_brief=1 >"$out" 2>&1 || fail "$unit: $(tail -20 "$out")"
  done

  begin "a pass of 500 blocks: filerate run reads the programs"
  run "${QUICK[@]}" "$tree/filerate" run --quiet --seconds 1 --runs 1 --json r.json .
  expect_rc 0
  grep -Eq '^filerate-256 +copy ' "$out" || fail "no table: $(cat "$out" "$err")"
  python3 -c 'import json, sys; r = json.load(open(sys.argv[1]))
assert len(r["samples"]) == 5 and all(s["kbytes_per_sec"] >= 0 for s in r["samples"]), r' \
    "$dir/r.json" || fail "the result does not hold five rates"
  expect_left r.json
}

case ${1-} in
configure) configure_cases ;;
pass)
  need strace
  need python3
  pass_cases
  ;;
*)
  echo "usage: build_test.sh configure|pass" >&2
  exit 2
  ;;
esac

finish
