#!/bin/bash
# Under valgrind: no memory error, no leak, and no heap use that grows with
# the length of the run (the measuring loops allocate nothing).
# shellcheck source=tests/lib.sh
. "$(dirname "$0")/lib.sh"
need strace
need valgrind

heap_allocs() { sed -n 's/.*total heap usage: \([0-9,]*\) allocs.*/\1/p' "$1" | tr -d ,; }

for prog in "$P256" "$P4096"; do
  begin "${prog##*/}: runs of 1 and 3 seconds under valgrind"
  for secs in 1 3; do
    run "${QUICK[@]}" valgrind --log-file="$work/vg.$secs" --error-exitcode=99 \
      --leak-check=full --errors-for-leak-kinds=all "$prog" "$secs"
    expect_rc 0
    grep -q 'ERROR SUMMARY: 0 errors' "$work/vg.$secs" ||
      fail "valgrind reports errors: $(grep 'ERROR SUMMARY' "$work/vg.$secs")"
    grep -q 'in use at exit: 0 bytes' "$work/vg.$secs" || fail "memory in use at exit"
  done
  one=$(heap_allocs "$work/vg.1") three=$(heap_allocs "$work/vg.3")
  if [ -z "$one" ] || [ "$one" != "$three" ]; then
    fail "heap allocations grow with the run: $one in 1 s, $three in 3 s"
  fi
  expect_left
done

finish
