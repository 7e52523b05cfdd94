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

# stop PID SIGNAL: sends SIGNAL and reaps the run; $rc is its exit status.
stop() {
  local i
  kill -s "$2" "$1"
  for ((i = 0; i < 100; i++)); do
    kill -0 "$1" 2>/dev/null || break
    [ "$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)" = Z ] && break
    sleep 0.1
  done
  kill -0 "$1" 2>/dev/null && [ "$(cut -d' ' -f3 "/proc/$1/stat")" != Z ] && {
    fail "did not stop on SIG$2"
    kill -9 "$1"
  }
  { wait "$1"; } 2>/dev/null
  rc=$?
}

# A run's exit status cannot tell death by a signal from an exit with 128
# plus its number: a detached tracer records how it really ended.
# "${WATCHED[@]}" -o LOG COMMAND... runs COMMAND, with the pid it was
# started with, and records its end in LOG; QUICK_WATCHED skips the pauses
# as well.
WATCHED=(strace -D -q -e trace=none)
# shellcheck disable=SC2054 # the commas are strace's
QUICK_WATCHED=(strace -D -q -e trace=clock_nanosleep,sync -e inject=clock_nanosleep,sync:retval=0)

# expect_death_by SIGNAL LOG: the run of LOG was killed by SIGNAL, and the
# shell saw 128 + its number.
expect_death_by() {
  local n name
  n=$(kill -l "$1")
  name=SIG$1
  [ "$n" -ge 32 ] && name=SIGRT_$((n - 32))  # as the kernel numbers them
  [ "$rc" -eq $((128 + n)) ] || fail "exit status $rc, expected death by SIG$1"
  wait_for grep -q "^+++ killed by $name +++\$" "$2" ||
    fail "ended with '$(grep '^+++' "$2")', expected death by SIG$1"
}

# The stages of a run, each with the condition that says the run is in it
# and the lines it has printed by then.
stages="write-pause write read-pause read copy-pause copy"
lines_before() {
  case $1 in
  write*) echo 0 ;;
  read*) echo 2 ;;
  copy*) echo 4 ;;
  esac
}

pid_of_run() {  # the pid in the first scratch name of $1
  local f
  for f in "$1"/dummy0-*; do
    [ -e "$f" ] && echo "${f##*-}" && return 0
  done
  return 1
}

# offset PID NAME: the file offset of the run's descriptor of NAME.
offset() {
  local fd
  for fd in /proc/"$1"/fd/*; do
    if [[ $(readlink "$fd") == */$2 ]]; then
      awk '/^pos:/ { print $2 }' "/proc/$1/fdinfo/${fd##*/}"
      return
    fi
  done
}

nlines() { if [ -e "$1" ]; then wc -l <"$1"; else echo 0; fi; }

in_stage() {  # stage dir errfile
  local pid
  pid=$(pid_of_run "$2") || return 1
  [ "$(nlines "$3")" -ge "$(lines_before "$1")" ] || return 1
  case $1 in
  write-pause) sleep 0.5 ;;
  write) [ -s "$2/dummy0-$pid" ] ;;
  read-pause | copy-pause) sleep 0.5 ;;  # the pause lasts 3 s
  read) [ "$(offset "$pid" "dummy0-$pid")" != 0 ] ;;
  copy) [ -s "$2/dummy1-$pid" ] ;;
  esac
}

# stop_case PROGRAM STAGE SIGNAL: one case, run in the background; writes
# its failures to its own file.
stop_case() {
  local prog=$1 stage=$2 sig=$3 d e rc pid
  title="${prog##*/}: SIG$sig during $stage"
  d=$(mktemp -d "$work/case.XXXXXX") e=$d.err
  "${WATCHED[@]}" -o "$d.trace" "${BG[@]}" "$prog" 1 "$d" 2>"$e" &
  pid=$!
  wait_for in_stage "$stage" "$d" "$e" || fail "never reached"
  [ "$(nlines "$e")" -eq "$(lines_before "$stage")" ] ||
    fail "missed the stage: $(nlines "$e") lines printed"
  stop "$pid" "$sig"
  expect_death_by "$sig" "$d.trace"
  [ -z "$(ls -A "$d")" ] || fail "left behind: $(ls -A "$d")"
}

# Every case runs at once; each has its own directory and timeline.  Their
# standard error is muted: the shell would report every run a signal kills.
cases=()
for sig in INT TERM HUP QUIT; do
  for stage in $stages; do
    (stop_case "$P256" "$stage" "$sig"; exit "$failures") 2>/dev/null &
    cases+=($!)
  done
done
for stage in write read-pause read; do
  (stop_case "$P4096" "$stage" TERM; exit "$failures") 2>/dev/null &
  cases+=($!)
done
# The other signals that would end the run, a few of them.
for sig in USR1 RTMIN+3; do
  for stage in write-pause read; do
    (stop_case "$P256" "$stage" "$sig"; exit "$failures") 2>/dev/null &
    cases+=($!)
  done
done

# A CPU-time limit: SIGXCPU once the run has used its second.
xcpu_case() {
  local d rc
  title="filerate-4096: SIGXCPU from a CPU-time limit"
  d=$(mktemp -d "$work/case.XXXXXX")
  "${QUICK_WATCHED[@]}" -o "$d.trace" prlimit --cpu=1:60 "$P4096" 5 "$d" 2>"$d.err"
  rc=$?
  expect_death_by XCPU "$d.trace"
  [ -z "$(ls -A "$d")" ] || fail "left behind: $(ls -A "$d")"
}
(xcpu_case; exit "$failures") 2>/dev/null &
cases+=($!)

# The first process of a PID namespace, which a signal left to its
# default action cannot kill: the run ends all the same, as if it had.
pid1_case() {
  local d rc outer inner
  d=$(mktemp -d "$work/case.XXXXXX")
  unshare -pf "$P4096" 1 "$d" 2>"$d.err" &
  outer=$!
  wait_for test -e "$d/dummy0-1" || fail "never started"
  read -r inner _ <"/proc/$outer/task/$outer/children"
  kill -s TERM "$inner"
  { wait "$outer"; } 2>/dev/null
  rc=$?
  [ "$rc" -eq 143 ] || fail "exit status $rc, expected 143"
  [ -z "$(ls -A "$d")" ] || fail "left behind: $(ls -A "$d")"
}
title="filerate-4096: SIGTERM as the first process of a PID namespace"
if unshare -pf true 2>/dev/null; then
  (pid1_case; exit "$failures") &
  cases+=($!)
else
  skip "unshare cannot make a PID namespace here"
fi
if [ "$cores" = no ]; then
  title="SIGQUIT and SIGXCPU leave no core file"
  skip "core_pattern '$pattern' writes no core file into the run's directory"
fi

# While reporting: standard error is a full pipe, so the first line blocks.
report_case() {
  local sig=$1 d rc pid fifo
  title="filerate-256: SIG$sig while reporting"
  d=$(mktemp -d "$work/case.XXXXXX") fifo=$d.fifo
  mkfifo "$fifo"
  exec 7<>"$fifo"
  dd if=/dev/zero of="$fifo" bs=4096 count=64 oflag=nonblock 2>/dev/null
  "${QUICK_WATCHED[@]}" -o "$d.trace" "${BG[@]}" "$P256" 1 "$d" 2>&7 &
  pid=$!
  blocked() { [ "$(cut -d' ' -f1,2 "/proc/$pid/syscall" 2>/dev/null)" = "1 0x2" ]; }
  wait_for blocked || fail "never blocked writing its first line"
  stop "$pid" "$sig"
  exec 7<&-
  expect_death_by "$sig" "$d.trace"
  [ -z "$(ls -A "$d")" ] || fail "left behind: $(ls -A "$d")"
}

# While cleaning up: the first removal is held back for 2 s.
cleanup_case() {
  local sig=$1 d e rc pid
  title="filerate-256: SIG$sig while cleaning up"
  d=$(mktemp -d "$work/case.XXXXXX") e=$d.err
  strace -D -q -o "$d.trace" -e trace=clock_nanosleep,sync,unlink \
    -e inject=clock_nanosleep,sync:retval=0 -e inject=unlink:delay_enter=2s:when=1 \
    "${BG[@]}" "$P256" 1 "$d" 2>"$e" &
  pid=$!
  all_printed() { [ "$(nlines "$e")" -ge 6 ]; }
  wait_for all_printed || fail "never finished its phases"
  sleep 0.5
  [ -n "$(ls -A "$d")" ] || fail "cleaned up before the signal"
  stop "$pid" "$sig"
  expect_death_by "$sig" "$d.trace"
  [ -z "$(ls -A "$d")" ] || fail "left behind: $(ls -A "$d")"
}

for sig in INT TERM; do
  (report_case "$sig"; exit "$failures") 2>/dev/null &
  cases+=($!)
  (cleanup_case "$sig"; exit "$failures") 2>/dev/null &
  cases+=($!)
done

# A reader of standard error that goes away: the next line raises SIGPIPE.
(
  title="filerate-256: standard error closed by its reader"
  d=$(mktemp -d "$work/case.XXXXXX")
  "${QUICK_WATCHED[@]}" -o "$d.trace" "$P256" 1 "$d" 2>&1 | head -n 1 >/dev/null
  rc=${PIPESTATUS[0]}
  expect_death_by PIPE "$d.trace"
  [ -z "$(ls -A "$d")" ] || fail "left behind: $(ls -A "$d")"
  exit "$failures"
) &
cases+=($!)

# A signal ignored from the start stays ignored (nohup): the run goes on.
(
  title="filerate-256: SIGHUP ignored from the start"
  d=$(mktemp -d "$work/case.XXXXXX")
  (trap '' HUP && exec "${QUICK[@]}" "$P256" 1 "$d" 2>"$d.err") &
  pid=$!
  wait_for pid_of_run "$d" >/dev/null || fail "never started"
  kill -s HUP "$pid"
  { wait "$pid"; } 2>/dev/null
  rc=$?
  [ "$rc" -eq 0 ] || fail "exit status $rc"
  [ "$(grep -c Kbytes "$d.err")" -eq 3 ] || fail "the run did not go on: $(cat "$d.err")"
  [ -z "$(ls -A "$d")" ] || fail "left behind: $(ls -A "$d")"
  exit "$failures"
) &
cases+=($!)

for c in "${cases[@]}"; do
  wait "$c" || failures=$((failures + $?))
done
finish
