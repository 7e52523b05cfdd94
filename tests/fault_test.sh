#!/bin/bash
# Faults inside the phases: failed, short and interrupted transfers, staged
# with strace's fault injection and with real file-size limits.
# shellcheck source=tests/lib.sh
. "$(dirname "$0")/lib.sh"
need strace
need prlimit

# inject INJECTION... -- PROGRAM ARGS...: runs PROGRAM in $dir with its pauses
# skipped and the INJECTIONs (strace -e inject= values) applied; the
# syscalls of the injections are logged in $log, descriptors by their paths.
inject() {
  local -a opts=(-e "inject=clock_nanosleep,sync:retval=0")
  local traced="clock_nanosleep,sync,read,write,lseek,alarm"
  while [ "$1" != -- ]; do
    opts+=(-e "inject=$1")
    shift
  done
  shift
  # A signal can only be injected with every call stopped (no seccomp).
  case "${opts[*]}" in *signal=*) ;; *) opts+=(--seccomp-bpf) ;; esac
  run strace -f -qq -y -o "$log" -e "trace=$traced" "${opts[@]}" "$@"
}

# The first scratch file, as strace -y shows a descriptor.
first='[0-9]+<[^>]*/dummy0-[0-9]+>'

lines_of() {  # program seconds phase...: the lines of these phases
  local prog=$1 secs=$2 phase
  shift 2
  for phase in "$@"; do
    sample_line "$secs"; echo
    rate_line "$phase" "$(block_of "$prog")"; echo
  done
}

expect_phases_then() {  # program "phases" [message]
  local -a lines
  # shellcheck disable=SC2086 # the phases are words
  mapfile -t lines < <(lines_of "$1" 1 $2)
  [ $# -gt 2 ] && lines+=("$3")
  expect_err_lines "${lines[@]}"
}

for prog in "$P256" "$P4096"; do
  name=${prog##*/}
  block=$(block_of "$prog")
  units=$((block / 256))
  before=$(reads_before_main "$prog")

  begin "$name: a failing write ends the run with its error and removes the files"
  inject write:error=ENOSPC:when=100 -- "$prog" 1
  expect_rc 1
  expect_quiet_stdout
  expect_err "filerate: write: No space left on device"
  expect_left

  begin "$name: a file-size limit on a block boundary and inside a block"
  for limit in $((400 * 256)) $((3 * block + 100)); do
    run prlimit --fsize="$limit" "${QUICK[@]}" "$prog" 1
    expect_rc 1
    expect_err "filerate: write: File too large"
    expect_left
  done
  run bash -c 'ulimit -f 100 && exec "$@"' bash "${QUICK[@]}" "$prog" 1
  expect_rc 1
  expect_err "filerate: write: File too large"
  expect_left

  begin "$name: a short write that sets no error finishes its block"
  inject write:retval=100:when=10 -- "$prog" 1
  expect_rc 0
  expect_phases_then "$prog" "$(phases_of "$prog")"
  grep -A1 '= 100 (INJECTED)' "$log" | grep -Eq "write\($first, .*, $((block - 100))\) += $((block - 100))" ||
    fail "the rest of the block was not written: $(grep -A1 INJECTED "$log")"

  begin "$name: a failing read ends the run with its error"
  inject "read:error=EIO:when=$((before + 1))" -- "$prog" 1
  expect_rc 1
  expect_phases_then "$prog" write "filerate: read: Input/output error"
  expect_left

  begin "$name: a short read is credited and rewinds"
  inject "read:retval=200:when=$((before + 10))" -- "$prog" 1
  expect_rc 0
  expect_phases_then "$prog" "$(phases_of "$prog")"
  grep -A1 '= 200 (INJECTED)' "$log" | grep -Eq "lseek\($first, 0, SEEK_SET\) += 0" ||
    fail "no rewind after the short read: $(grep -A1 INJECTED "$log")"

  begin "$name: EINVAL at the top of the file is a failed read, after blocks the end"
  inject "read:error=EINVAL:when=$((before + 1))+" -- "$prog" 1
  expect_rc 1
  expect_phases_then "$prog" write "filerate: read: Invalid argument"
  expect_left
  inject "read:error=EINVAL:when=$((before + 10))" -- "$prog" 1
  expect_rc 0
  expect_phases_then "$prog" "$(phases_of "$prog")"
  grep -A1 'EINVAL (Invalid argument) (INJECTED)' "$log" |
    grep -Eq "lseek\($first, 0, SEEK_SET\) += 0" ||
    fail "no rewind after the EINVAL: $(grep -A1 INJECTED "$log")"
  expect_left
  # Taken for the end in the second round, after a rewind: the count is
  # exact when each phase is stopped at its second rewind (a SIGALRM on
  # the lseek calls 1, 4 and 7), a pass and the nine blocks before it.
  inject lseek:signal=SIGALRM:when=1+3 "read:error=EINVAL:when=$((before + PASS + 11))" -- "$prog" 1
  expect_rc 0
  expect_phases_then "$prog" "$(phases_of "$prog")"
  grep -qx "$(((PASS + 9) * units / 4)) Kbytes/sec read $block bufsize $PASS max blocks " "$err" ||
    fail "not a pass and nine blocks: $(sed -n 4p "$err")"
  expect_left
  # The first read of the second round, after the end of the first: the
  # top of the file again, with no block read since the rewind.  The read
  # phase's alarm is never armed, so that a slow machine still gets there.
  inject alarm:retval=0:when=2 "read:error=EINVAL:when=$((before + PASS + 2))" -- "$prog" 1
  expect_rc 1
  expect_phases_then "$prog" write "filerate: read: Invalid argument"
  expect_left

  begin "$name: rate lines that cannot be written fail the run, which still cleans up"
  # A closed standard error too: no scratch file may take its place.
  for redirect in '2>/dev/full' '2>&-' '<&- 2>&-'; do
    (cd "$dir" && "${QUICK[@]}" sh -c "exec \"\$@\" $redirect" sh "$prog" 1)
    rc=$?
    [ "$rc" -eq 1 ] || fail "exit status $rc with $redirect"
    expect_left
  done
  (cd "$dir" && "$prog" --version >/dev/full)
  rc=$?
  expect_rc 1

  begin "$name: a line that cannot be written after others fails the run"
  # Every phase stopped as it is armed: the lines are the only writes.
  total=$(run_lines "$prog" 1 | wc -l)
  # The second line is the first to fail, then the next phase's first,
  # then the last.
  for k in 2 3 "$total"; do
    inject alarm:signal=SIGALRM "write:error=ENOSPC:when=$k" -- "$prog" 1
    expect_rc 1
    mapfile -t lines < <(run_lines "$prog" 1 | head -n $((k - 1)))
    expect_err_lines "${lines[@]}"
    expect_left
  done

  # An interrupted call stops its phase early but is no failure.  Its block
  # is not done again, so the counts are exact: a pass less one block, or
  # the 499 blocks before the 500th read.
  begin "$name: an interrupted write ends the phase after its pass"
  inject write:error=EINTR:when=500 -- "$prog" 1
  expect_rc 0
  expect_phases_then "$prog" "$(phases_of "$prog")"
  grep -qx "$(((PASS - 1) * units / 4)) Kbytes/sec write $block bufsize $PASS max blocks" "$err" ||
    fail "not one pass less the interrupted block: $(sed -n 2p "$err")"
  expect_left

  begin "$name: an interrupted read ends the phase at once"
  inject "read:error=EINTR:when=$((before + 500))" -- "$prog" 1
  expect_rc 0
  expect_phases_then "$prog" "$(phases_of "$prog")"
  grep -qx "$((499 * units / 4)) Kbytes/sec read $block bufsize $PASS max blocks " "$err" ||
    fail "not the 499 blocks before the interruption: $(sed -n 4p "$err")"
  expect_left
done

# The copy phase, reached with the read phase stopped as it is armed (a
# SIGALRM on its alarm call), so that the copy's calls can be counted.
begin "filerate-256: a failing copy read ends the run with its error"
before=$(reads_before_main "$P256")
inject alarm:signal=SIGALRM:when=2 "read:error=EIO:when=$((before + 1))" -- "$P256" 1
expect_rc 1
expect_phases_then "$P256" "write read" "filerate: copy read: Input/output error"
expect_left

begin "filerate-256: a failing copy write ends the run with its error"
# One pass (stopped by a SIGALRM at its rewind) and two lines per phase come
# before the copy's first write.
inject lseek:signal=SIGALRM:when=1 alarm:signal=SIGALRM:when=2 \
  write:error=EIO:when=$((PASS + 2 + 2 + 1)) -- "$P256" 1
expect_rc 1
expect_phases_then "$P256" "write read" "filerate: copy write: Input/output error"
expect_left

begin "filerate-256: EINVAL at the top of the first file fails the copy, after blocks not"
inject alarm:signal=SIGALRM:when=2 "read:error=EINVAL:when=$((before + 1))+" -- "$P256" 1
expect_rc 1
expect_phases_then "$P256" "write read" "filerate: copy read: Invalid argument"
expect_left
inject alarm:signal=SIGALRM:when=2 "read:error=EINVAL:when=$((before + 10))" -- "$P256" 1
expect_rc 0
expect_phases_then "$P256" "write read copy"
expect_left
# No alarm is armed here, so that a slow machine still gets to the second
# round: the write and read phases end at their first rewinds after a pass
# (lseek calls 1 and 3; the second starts the read phase), the read phase
# after a pass of reads and the read that finds the end.
inject lseek:signal=SIGALRM:when=1..3+2 alarm:retval=0 \
  "read:error=EINVAL:when=$((before + (PASS + 1) + PASS + 2))" -- "$P256" 1
expect_rc 1
expect_phases_then "$P256" "write read" "filerate: copy read: Invalid argument"
expect_left

begin "filerate-256: an interrupted copy ends the phase at once"
inject alarm:signal=SIGALRM:when=2 "read:error=EINTR:when=$((before + 500))" -- "$P256" 1
expect_rc 0
expect_phases_then "$P256" "write read copy"
grep -qx "$((499 / 4)) Kbytes/sec copy 256 bufsize $PASS max blocks " "$err" ||
  fail "not the 499 blocks before the interruption: $(sed -n 6p "$err")"
expect_left

finish
