#!/bin/bash
# bench/run's count of system calls: a loop that makes one call more per
# block than the design allows fails the run, which names each such phase
# and no other.  EXTRA_CALL names a library whose write(2) makes one more
# call; PYTHON runs bench/run.
# shellcheck source=tests/lib.sh
. "$(dirname "$0")/lib.sh"
need strace
need fio
need taskset
src=${FILERATE_SOURCE:?} build=${FILERATE_BUILD:?}
shim=${EXTRA_CALL:?EXTRA_CALL must name the extra-call library}

begin "bench/run fails on a write that makes an extra call, and names the phases"
run env LD_PRELOAD="$shim" "${PYTHON:-python3}" "$src/bench/run" --smoke --build "$build"
expect_rc 1
for phase in "filerate-256 write" "filerate-256 copy" "filerate-4096 write"; do
  grep -q "$phase makes 2\.[0-9]* calls per block\|$phase makes 3\.[0-9]* calls per block" "$err" ||
    fail "does not name $phase: $(cat "$err")"
done
grep -q "read makes" "$err" && fail "names a read phase, which makes no write: $(cat "$err")"
grep -Eq '^filerate-256 +write .* OVER$' "$out" || fail "no OVER in the count: $(cat "$out")"
grep -q 'Kbytes/sec\|filerate/ref' "$out" && fail "measured after a failed count"

finish
