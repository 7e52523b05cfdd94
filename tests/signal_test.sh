#!/bin/bash
# A run stopped from outside removes its files and dies of the signal that
# stopped it, whether it was pausing, measuring, reporting or cleaning up.
# shellcheck source=tests/lib.sh
. "$(dirname "$0")/lib.sh"
need strace
need prlimit
# Where the kernel writes a core file into the directory of the process,
# the runs may leave one, so that a SIGQUIT or SIGXCPU that dumped core
# would be seen as a file left behind.
pattern=$(cat /proc/sys/kernel/core_pattern 2>/dev/null)
if [[ -n $pattern && $pattern != */* && $pattern != '|'* ]] &&
  ulimit -c unlimited 2>/dev/null; then
  cores=yes
else
  cores=no
  ulimit -c 0
fi
# A script's background runs would start with SIGINT and SIGQUIT ignored,
# which the programs rightly leave ignored: start them with the defaults.
BG=(env "--default-signal=INT,QUIT")

# stop PID SIGNAL: sends SIGNAL, continues the run if it is held stopped,
# and reaps it; $rc is its exit status.
stop() {
  kill -s "$2" "$1"
  kill -s CONT "$1"
  wait_for "the run to end on SIG$2" gone "$1" || kill -9 "$1"
  { wait "$1"; } 2>/dev/null
  rc=$?
}

# A run's exit status cannot tell death by a signal from an exit with 128
# plus its number: a detached tracer records how it really ended.
# "${QUICK_WATCHED[@]}" -o LOG COMMAND... runs COMMAND, with the pid it was
# started with and its pauses skipped, and records its end in LOG.
# shellcheck disable=SC2054 # the commas are strace's
QUICK_WATCHED=(strace -D -q -e trace=clock_nanosleep,sync
  -e inject=clock_nanosleep,sync:retval=0)

# expect_death_by SIGNAL LOG: the run of LOG was killed by SIGNAL, and the
# shell saw 128 + its number.
expect_death_by() {
  local n name
  n=$(kill -l "$1")
  name=SIG$1
  [ "$n" -ge 32 ] && name=SIGRT_$((n - 32))  # as the kernel numbers them
  [ "$rc" -eq $((128 + n)) ] || fail "exit status $rc, expected death by SIG$1"
  if wait_for "the end of the run in its trace" grep -q '^+++ ' "$2" &&
    ! grep -q "^+++ killed by $name +++\$" "$2"; then
    fail "ended with '$(grep '^+++' "$2")', expected death by SIG$1"
  fi
}

nlines() { if [ -e "$1" ]; then wc -l <"$1"; else echo 0; fi; }

# The stages of a run.  Each is reached at once and held for as long as a
# test may take to see it: the run's phases last 600 s, and so the pauses
# before read and copy last minutes; strace skips the pauses before the
# stage, ends the phases before it as soon as they are armed (a SIGALRM on
# their alarm call), and makes the first pause's sleep of 2 s one of
# 600 s.  A stage is seen in the trace, at its first call: its pause's
# sleep, or its phase's alarm.
stages="write-pause write read-pause read copy-pause copy"
phases_before() {
  case $1 in
  write*) echo 0 ;;
  read*) echo 1 ;;
  copy*) echo 2 ;;
  esac
}
# 600 s and 0 ns, as the struct timespec of the sleep's request.
SLEEP_600=58020000000000000000000000000000

# stage_tracer STAGE LOG: sets $tracer, the strace command that takes a
# run to STAGE, holds it there and records its calls in LOG.
stage_tracer() {
  local k sleeps
  k=$(phases_before "$1")
  # shellcheck disable=SC2054 # the commas are strace's
  tracer=(strace -D -q -o "$2" -e trace=clock_nanosleep,sync,alarm -e inject=sync:retval=0)
  case $1 in
  write-pause) tracer+=(-e "inject=clock_nanosleep:poke_enter=@arg3=$SLEEP_600:when=1") ;;
  *-pause) sleeps=$((2 * k)) ;;
  *) sleeps=$((2 * k + 2)) ;;
  esac
  [ "${sleeps:-0}" -gt 0 ] && tracer+=(-e "inject=clock_nanosleep:retval=0:when=1..$sleeps")
  [ "$k" -gt 0 ] && tracer+=(-e "inject=alarm:signal=SIGALRM:when=1..$k")
}

in_stage() {  # STAGE LOG
  local k
  k=$(phases_before "$1")
  case $1 in
  *-pause) [ "$(grep -c '^clock_nanosleep(' "$2" 2>/dev/null)" -gt $((2 * k)) ] ;;
  *) [ "$(grep -c '^alarm(' "$2" 2>/dev/null)" -gt "$k" ] ;;
  esac
}

# stop_case PROGRAM STAGE SIGNAL
stop_case() {
  local prog=$1 stage=$2 sig=$3 tracer pid
  begin "${prog##*/}: SIG$sig during $stage"
  stage_tracer "$stage" "$dir.trace"
  "${tracer[@]}" "${BG[@]}" "$prog" 600 "$dir" 2>"$dir.err" &
  pid=$!
  wait_for "the run to reach its $stage" in_stage "$stage" "$dir.trace" ||
    fail "its trace ends: $(tail -n 3 "$dir.trace")"
  stop "$pid" "$sig"
  [ "$(nlines "$dir.err")" -eq $((2 * $(phases_before "$stage"))) ] ||
    fail "stopped in another stage: $(nlines "$dir.err") lines printed"
  expect_death_by "$sig" "$dir.trace"
  [ -z "$(ls -A "$dir")" ] || fail "left behind: $(ls -A "$dir")"
}

# Every case runs at once; each has its own directory and timeline.
for sig in INT TERM HUP QUIT; do
  for stage in $stages; do
    in_background stop_case "$P256" "$stage" "$sig"
  done
done
for stage in write read-pause read; do
  in_background stop_case "$P4096" "$stage" TERM
done
# The other signals that would end the run, a few of them.
for sig in USR1 RTMIN+3; do
  for stage in write-pause read; do
    in_background stop_case "$P256" "$stage" "$sig"
  done
done

# A CPU-time limit: SIGXCPU once the run has used its second.  Its phases
# of 600 s end only by the limit, however small a share of a CPU it gets.
xcpu_case() {
  begin "filerate-4096: SIGXCPU from a CPU-time limit"
  "${QUICK_WATCHED[@]}" -o "$dir.trace" prlimit --cpu=1:60 "$P4096" 600 "$dir" \
    2>"$dir.err"
  rc=$?
  expect_death_by XCPU "$dir.trace"
  [ -z "$(ls -A "$dir")" ] || fail "left behind: $(ls -A "$dir")"
}
in_background xcpu_case

# The first process of a PID namespace, which a signal left to its
# default action cannot kill: the run ends all the same, as if it had.
pid1_title="filerate-4096: SIGTERM as the first process of a PID namespace"
pid1_case() {
  local outer inner
  begin "$pid1_title"
  unshare -pf "$P4096" 600 "$dir" 2>"$dir.err" &
  outer=$!
  wait_for "the run to make its files" test -e "$dir/dummy0-1" || { kill -9 "$outer"; return; }
  read -r inner _ <"/proc/$outer/task/$outer/children"
  kill -s TERM "$inner"
  wait_for "the run to end" gone "$outer" || kill -9 "$outer"
  { wait "$outer"; } 2>/dev/null
  rc=$?
  [ "$rc" -eq 143 ] || fail "exit status $rc, expected 143"
  [ -z "$(ls -A "$dir")" ] || fail "left behind: $(ls -A "$dir")"
}
if unshare -pf true 2>/dev/null; then
  in_background pid1_case
else
  begin "$pid1_title"
  skip "unshare cannot make a PID namespace here"
fi
if [ "$cores" = no ]; then
  begin "SIGQUIT and SIGXCPU leave no core file"
  skip "core_pattern '$pattern' writes no core file into the run's directory"
fi

# While reporting: standard error is a full pipe, so the first line blocks.
report_case() {
  local sig=$1 pid fifo
  begin "filerate-256: SIG$sig while reporting"
  fifo=$dir.fifo
  mkfifo "$fifo"
  exec 7<>"$fifo"
  dd if=/dev/zero of="$fifo" bs=4096 count=64 oflag=nonblock 2>/dev/null
  "${QUICK_WATCHED[@]}" -o "$dir.trace" "${BG[@]}" "$P256" 1 "$dir" 2>&7 &
  pid=$!
  blocked() { [ "$(cut -d' ' -f1,2 "/proc/$pid/syscall" 2>/dev/null)" = "1 0x2" ]; }
  wait_for "the run to block writing its first line" blocked
  stop "$pid" "$sig"
  exec 7<&-
  expect_death_by "$sig" "$dir.trace"
  [ -z "$(ls -A "$dir")" ] || fail "left behind: $(ls -A "$dir")"
}

# While cleaning up: the run is held once it has removed its first file.
cleanup_case() {
  local sig=$1 pid
  begin "filerate-256: SIG$sig while cleaning up"
  strace -D -q -o "$dir.trace" -e trace=clock_nanosleep,sync,unlink \
    -e inject=clock_nanosleep,sync:retval=0 -e "$(hold_at unlink 1)" \
    "${BG[@]}" "$P256" 1 "$dir" 2>"$dir.err" &
  pid=$!
  wait_for "the run to be held after its first removal" held "$dir.trace"
  [ "$(nlines "$dir.err")" -eq 6 ] || fail "held before the end of its phases: $(cat "$dir.err")"
  [ "$(ls -A "$dir")" = "dummy1-$pid" ] || fail "not held half-way: $(ls -A "$dir")"
  stop "$pid" "$sig"
  expect_death_by "$sig" "$dir.trace"
  [ -z "$(ls -A "$dir")" ] || fail "left behind: $(ls -A "$dir")"
}

for sig in INT TERM; do
  in_background report_case "$sig"
  in_background cleanup_case "$sig"
done

# A reader of standard error that goes away: the next line raises SIGPIPE.
pipe_case() {
  begin "filerate-256: standard error closed by its reader"
  "${QUICK_WATCHED[@]}" -o "$dir.trace" "$P256" 1 "$dir" 2>&1 | head -n 1 >/dev/null
  rc=${PIPESTATUS[0]}
  expect_death_by PIPE "$dir.trace"
  [ -z "$(ls -A "$dir")" ] || fail "left behind: $(ls -A "$dir")"
}
in_background pipe_case

# A signal ignored from the start stays ignored (nohup): the run, held at
# the start of its first phase for the signal, goes on.
nohup_case() {
  local pid
  begin "filerate-256: SIGHUP ignored from the start"
  (trap '' HUP && exec strace -D -q -o "$dir.trace" -e trace=clock_nanosleep,sync,alarm \
    -e inject=clock_nanosleep,sync:retval=0 -e "$(hold_at alarm 1)" \
    "$P256" 1 "$dir" 2>"$dir.err") &
  pid=$!
  wait_for "the run to be held at its first phase" held "$dir.trace"
  kill -s HUP "$pid"
  kill -s CONT "$pid"
  wait_for "the run to end" gone "$pid" || kill -9 "$pid"
  { wait "$pid"; } 2>/dev/null
  rc=$?
  [ "$rc" -eq 0 ] || fail "exit status $rc"
  [ "$(grep -c Kbytes "$dir.err")" -eq 3 ] || fail "the run did not go on: $(cat "$dir.err")"
  grep -q '^--- SIGHUP ' "$dir.trace" || fail "the run got no SIGHUP"
  [ -z "$(ls -A "$dir")" ] || fail "left behind: $(ls -A "$dir")"
}
in_background nohup_case

finish
