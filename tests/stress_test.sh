#!/bin/bash
# The filerate command under stress: every stop signal, a second one, a
# killed parent, closed descriptors, tight limits, a small file system, a
# narrow terminal, odd numbers on the command line, and launchers' ranks.
# shellcheck source=tests/lib.sh
. "$(dirname "$0")/lib.sh"
need strace
need python3
need prlimit
need taskset

companion_bin

# What a case that did not end leaves running is killed when the script
# ends, before lib.sh removes the work directory.  Only the processes of
# a launch not yet reaped: the pid of one that ended may be another's by
# then.
procs=()
tidy() {
  local p
  for p in "${procs[@]}"; do kill -9 "$p" 2>/dev/null; done
  return 0
}
lib_exit=$(trap -p EXIT)
lib_exit=${lib_exit#"trap -- '"}
lib_exit=${lib_exit%"' EXIT"}
# shellcheck disable=SC2064 # lib.sh's clean-up, as it stands now
trap "tidy; $lib_exit" EXIT

# launch COMMAND...: starts COMMAND in $dir in the background, with the
# default action for every signal; $pid is its pid, its standard output
# and error go to $out and $err.  reap then waits for it and sets $how to
# "exit N" or "signal N" (with " core" if it left a core dump).
status=$work/status
launch() {
  rm -f "$status" "$status.pid"
  (cd "$dir" && exec env --default-signal python3 -c '
import os, signal, sys
pid = os.fork()
if pid == 0:
    for s in (signal.SIGPIPE, signal.SIGXFSZ):
        signal.signal(s, signal.SIG_DFL)
    os.execvp(sys.argv[2], sys.argv[2:])
with open(sys.argv[1] + ".pid", "w") as f:
    f.write("%d\n" % pid)
st = os.waitpid(pid, 0)[1]
how = ("signal %d%s" % (os.WTERMSIG(st), " core" if os.WCOREDUMP(st) else "")
       if os.WIFSIGNALED(st) else "exit %d" % os.WEXITSTATUS(st))
with open(sys.argv[1], "w") as f:
    f.write(how + "\n")
' "$status" "$@") >"$out" 2>"$err" &
  wrapper=$!
  procs+=("$wrapper")
  wait_for "the command to start" test -s "$status.pid"
  pid=$(cat "$status.pid")
  procs+=("$pid")
}

reap() {
  wait_for "the command to end" test -s "$status" || kill -9 "$pid" 2>/dev/null
  wait "$wrapper" 2>/dev/null
  procs=()
  how=$(cat "$status" 2>/dev/null)
}

expect_how() {
  [ "$how" = "$1" ] || fail "ended by '$how', expected '$1'; stderr: $(head -c 400 "$err")"
}

# The children of a process.
children_of() {
  local listed=()
  read -ra listed <"/proc/$1/task/$1/children" 2>/dev/null
  echo "${listed[*]}"
}
scratch_made() { compgen -G "$dir/filerate-*/dummy0-*" >/dev/null; }
# pending PID SIG: SIG waits to be taken by the process.
pending() {
  local n key v
  n=$(kill -l "$2")
  while read -r key v; do
    case $key in
    SigPnd: | ShdPnd:) ((0x$v >> (n - 1) & 1)) && return 0 ;;
    esac
  done <"/proc/$1/status" 2>/dev/null
  return 1
}

# holding PHASE: sets $tracer, the strace command under which the command
# runs with the pid it was started with, its copies skip their pauses and
# each is held as it arms its PHASE-th phase; the copies' calls and the
# command's kill calls go to $dir.trace.  Round N's copy is round_copy N:
# the round's number ends its directory's name.
holding() {
  # shellcheck disable=SC2054 # the commas are strace's
  tracer=(strace -D -f -qq -o "$dir.trace" -e trace=clock_nanosleep,sync,alarm,kill
    -e inject=clock_nanosleep,sync:retval=0 -e "$(hold_at alarm "$1")")
}
round_copy() { compgen -G "$dir/filerate-*.$1/dummy0-*" | sed 's/.*dummy0-//'; }
round_held() {
  local copy
  copy=$(round_copy "$1") && [ -n "$copy" ] && held "$dir.trace" "$copy"
}

# json FILE EXPRESSION: EXPRESSION on the result r in FILE holds.
json() {  # file expression: r is the result, h its one host
  python3 -c 'import json, sys; r = json.load(open(sys.argv[1])); h = r["hosts"][0]; assert eval(sys.argv[2]), sys.argv[2]' \
    "$@" 2>/dev/null || fail "$1: not $2"
}

# The planned seconds of one run of every program with phases of S, from
# the programs' own facts, as the command states them.
planned() {  # seconds runs
  "$FACTS" "$1" | awk -v s="$1" -v runs="$2" '
    $1 ~ /^filerate-/ { for (i = 2; i <= NF; i += 3) t += $(i + 1) + $(i + 2) + s }
    END {
      t *= runs
      if (t < 3600) printf "%d:%02d\n", t / 60, t % 60
      else if (t < 86400) printf "%d:%02d:%02d\n", t / 3600, t / 60 % 60, t % 60
      else printf "%dd %dh\n", t / 86400, t / 3600 % 24
    }'
}

# Phases of 600 s: the stop always comes before anything completed.
ulimit -c unlimited  # a core file, if any is made, must show
while read -r sig outputs; do
  if [ -n "$outputs" ]; then
    begin "SIG$sig stops the children, removes their directories, writes the outputs and kills the command"
  else
    begin "SIG$sig with no output asked for: the children stopped, nothing left, the command killed"
  fi
  # shellcheck disable=SC2086 # the words are the arguments
  launch "$fr" run --seconds 600 --runs 2 --programs 256 $outputs .
  wait_for "a run to start" scratch_made
  kids=$(children_of "$pid")
  kill -s "$sig" "$pid"
  reap
  expect_how "signal $(kill -l "$sig")"
  # shellcheck disable=SC2086 # the pids
  gone $kids || fail "children left running: $kids"
  if [ -n "$outputs" ]; then
    expect_left r.json r.csv
    json "$dir/r.json" 'not r["complete"] and not h["complete"] and r["samples"] == []'
    [ "$(cat "$dir/r.csv")" = host,rank,program,phase,run,copy,kbytes_per_sec,directory ] ||
      fail "r.csv holds more than its header: $(cat "$dir/r.csv")"
  else
    expect_left
  fi
  name=$(python3 -c 'import signal, sys; print(signal.strsignal(getattr(signal, "SIG" + sys.argv[1])))' "$sig")
  grep -qx "filerate: stopped by $name; nothing completed" "$err" ||
    fail "stop not said: $(cat "$err")"
  expect_quiet_stdout
done <<'EOF'
HUP --json r.json --csv r.csv
INT --json r.json --csv r.csv
QUIT --json r.json --csv r.csv
TERM --json r.json --csv r.csv
USR1 --json r.json --csv r.csv
USR2
INT
EOF
ulimit -c 0

# Each round's copy is held as it arms its read phase: round 1's goes on,
# round 2's is stopped there, its write phase and its rate done.
begin "a stop keeps what its round completed, marked stopped, out of the aggregate"
holding 2
launch "${tracer[@]}" "$fr" run --seconds 2 --runs 5 --programs 4096 --json r.json .
wait_for "round 1's copy to be held at its read phase" round_held 1
kill -s CONT "$(round_copy 1)"
wait_for "round 2's copy to be held at its read phase" round_held 2
second=$(round_copy 2)
kill -s INT "$pid"
# Continued once the command has passed the stop on to it.
passed_on() { grep -Eq "^$pid +kill\($second, SIG" "$dir.trace"; }
wait_for "the stop to be passed on to round 2's copy" passed_on
kill -s CONT "$second"
reap
expect_how "signal 2"
expect_quiet_stdout
grep -qx 'filerate: stopped by Interrupt; what completed:' "$err" || fail "$(cat "$err")"
grep -Eq '^filerate-4096 +write +1 +2 .* \*$' "$err" || fail "the stopped run is not shown: $(cat "$err")"
grep -Eq '^filerate-4096 +read +1 +1 .*[^*]$' "$err" || fail "read row: $(cat "$err")"
json "$dir/r.json" 'not r["complete"] and h["failures"] == []'
json "$dir/r.json" '[(s["run"], s["phase"]) for s in r["samples"]] == [(1, "write"), (1, "read"), (2, "write")]'
json "$dir/r.json" '[(x["run"], x["contributed"], x.get("stopped", False)) for x in r["rounds"]] == [(1, 1, False), (1, 1, False), (2, 1, True), (2, 0, True)]'
json "$dir/r.json" '[(x["runs"], x["complete_runs"], x["aggregate"]) for x in r["totals"]] == [(2, 1, r["samples"][0]["kbytes_per_sec"]), (1, 1, r["samples"][1]["kbytes_per_sec"])]'
# Read back, the stopped round stays out of the aggregate, and out of the
# runs compared.
run "$fr" merge --accept-incomplete --json m.json r.json
expect_rc 0
json "$dir/m.json" '[(x["runs"], x["complete_runs"]) for x in r["totals"]] == [(2, 1), (1, 1)] and [x.get("stopped", False) for x in r["rounds"]] == [False, False, True, True]'
run "$fr" compare r.json m.json
grep -Eq '^filerate-4096 +write +m.json +1 ' "$out" || fail "compared: $(cat "$out")"
expect_left m.json r.json

begin "a second stop signal kills a child that does not end, and says what is left"
launch "$fr" run --seconds 1 --runs 1 --programs 256 --json r.json .
wait_for "a run to start" scratch_made
kid=$(children_of "$pid")
kill -s STOP "$kid"  # as a child stuck on a dead server would
# Stopped before the command's stop comes, or it could take that first.
stopped() { [ "$(state_of "$1")" = T ]; }
wait_for "the child to stop" stopped "$kid"
touch "$(compgen -G "$dir/filerate-*")/planted"
kill -s TERM "$pid"
wait_for "the stop to be passed on to the stuck child" pending "$kid" TERM
# A command that did not wait for its child would end now: a watch of 2 s.
sleep 2
[ -s "$status" ] && fail "ended although a child does not"
kill -s INT "$pid"
reap
expect_how "signal 15"
gone "$kid" || fail "the stuck child is still there"
grep -Eq "^filerate: cannot remove $dir/filerate-[^ ]+: Directory not empty; it is left there$" \
  "$err" || fail "does not say what is left: $(cat "$err")"
expect_left r.json "$(basename "$dir"/filerate-*)"
[ "$(ls -A "$dir"/filerate-*)" = planted ] || fail "scratch files left: $(ls -A "$dir"/filerate-*)"

# Round 1's copy is held at its write phase while a file is planted in its
# directory.
begin "a directory that one round cannot remove is not the next round's"
holding 1
launch "${tracer[@]}" "$fr" run --seconds 2 --runs 2 --programs 4096 --json r.json .
wait_for "round 1's copy to be held" round_held 1
first=$(compgen -G "$dir/filerate-*.1")
touch "$first/planted"
kill -s CONT "$(round_copy 1)"
wait_for "round 2's copy to be held" round_held 2
kill -s CONT "$(round_copy 2)"
reap
expect_how "exit 0"
grep -qx "filerate: cannot remove $first: Directory not empty; it is left there" "$err" ||
  fail "does not say what is left: $(cat "$err")"
json "$dir/r.json" 'r["complete"] and len(r["samples"]) == 4'
expect_left r.json "$(basename "$first")"

# Killed in round 2, between two writes of its outputs: round 1 is kept,
# and no output's temporary file is left.
begin "a killed command takes its children with it; their directories stay, empty"
launch "$fr" run --seconds 1 --runs 2 --copies 2 --programs 256 --json r.json --csv r.csv \
  --svg r.svg --timeline-csv t.csv .
# Counted afresh at each try, until both copies have made their files.
two_copies() { [ "$(compgen -G "$dir/filerate-*.2/dummy0-*" | wc -l)" -eq 2 ]; }
wait_for "both copies of round 2 to make their files" two_copies
kids=$(children_of "$pid")
kill -s KILL "$pid"
reap
expect_how "signal 9"
# shellcheck disable=SC2086 # the pids
wait_for "the children to end" gone $kids
[ -z "$(find "$dir" -name 'dummy*')" ] || fail "scratch files left: $(find "$dir" -name 'dummy*')"
rmdir "$dir"/filerate-*.2 || fail "the directories are not empty"
expect_left r.json
json "$dir/r.json" 'not r["complete"] and {s["run"] for s in r["samples"]} == {1}'

begin "SIGPIPE on the table or on an output: the files are still written, then it dies of it"
# shellcheck disable=SC2016 # for the inner shell
run env --default-signal=PIPE bash -c '"$@" | true; echo "${PIPESTATUS[0]}" >status' \
  sh "${QUICK[@]}" "$fr" run --quiet --seconds 1 --runs 1 --programs 4096 --json r.json
[ "$(cat "$dir/status")" = 141 ] || fail "exit status $(cat "$dir/status"), expected 141"
json "$dir/r.json" 'r["complete"] and len(r["samples"]) == 2'
rm "$dir/status" "$dir/r.json"
# shellcheck disable=SC2016
run env --default-signal=PIPE bash -c '"$@" | true; echo "${PIPESTATUS[0]}" >status' \
  sh "${QUICK[@]}" "$fr" run --quiet --seconds 1 --runs 1 --programs 4096 --json - \
  --csv r.csv --svg r.svg
[ "$(cat "$dir/status")" = 141 ] || fail "exit status $(cat "$dir/status"), expected 141"
[ "$(wc -l <"$dir/r.csv")" -eq 3 ] || fail "CSV not written after the broken pipe"
[ -s "$dir/r.svg" ] || fail "SVG not written after the broken pipe"
expect_left r.csv r.svg status

# The copy is held at its write phase until the limit is lowered.
begin "an output past the file-size limit: said, its temporary removed, exit 1"
holding 1
launch "${tracer[@]}" "$fr" run --seconds 1 --runs 1 --programs 4096 --json r.json --csv r.csv .
wait_for "the copy to be held" round_held 1
# The copy keeps the limit it started with; the command's own (ulimit -f)
# is lowered below the size of the JSON, above that of the CSV.
prlimit --pid "$pid" --fsize=2048
kill -s CONT "$(round_copy 1)"
reap
expect_how "exit 1"
grep -qx 'filerate: r.json: File too large' "$err" || fail "not said: $(cat "$err")"
expect_left r.csv

# The table has nowhere to go: a failed write, told, once the result is
# written.
begin "closed standard input and output: the children's pipes are not mixed up"
(cd "$dir" && "${QUICK[@]}" "$fr" run --seconds 1 --runs 1 --programs 4096 \
  --json r.json . <&- >&-) 2>"$err"
rc=$?
expect_rc 1
grep -q 'unexpected output' "$err" && fail "$(cat "$err")"
[ "$(tail -n 1 "$err")" = 'filerate: standard output: Bad file descriptor' ] ||
  fail "the lost table is not told: $(cat "$err")"
json "$dir/r.json" 'r["complete"] and len(r["samples"]) == 2'

begin "the open-files limit: raised to the hard one, else the run is refused up front"
run prlimit --nofile=40 "$fr" run --seconds 1 --runs 1 --copies 40 --programs 256 .
expect_rc 1
expect_err_lines 'filerate: --copies 40 needs [0-9]+ open files at once, more than the limit of 40 \(ulimit -n\)'
expect_left
run prlimit --nofile=16:4096 "${QUICK[@]}" "$fr" run --quiet --seconds 1 --runs 1 \
  --copies 40 --programs 256 .
expect_rc 0
grep -Eq '^filerate-256 +copy +40 +1 ' "$out" || fail "not 40 copies: $(cat "$out" "$err")"
# The most copies a limit takes, from what its refusals count (the files
# of one copy more, and of the rest): they all run, the highest
# descriptor they take is the last of that count (it is exact), and one
# more copy is refused.  A descriptor inherited above the limit (50) takes
# no room from them.
needs() { sed -n 's/.* needs \([0-9]*\) open files .*/\1/p' "$err"; }
while read -r limit outputs; do
  # shellcheck disable=SC2086 # the words are the arguments
  run prlimit --nofile="$limit" "${QUICK[@]}" "$fr" run --seconds 1 --copies 1024 $outputs .
  full=$(needs)
  # shellcheck disable=SC2086
  run prlimit --nofile="$limit" "${QUICK[@]}" "$fr" run --seconds 1 --copies 1023 $outputs .
  per=$((full - $(needs)))
  base=$((full - 1024 * per))
  most=$(((limit - base) / per))
  need=$((most * per + base))
  # shellcheck disable=SC2086
  run prlimit --nofile="$limit" strace -D -f -qq --seccomp-bpf -o "$log" \
    -e trace=clock_nanosleep,sync,pipe2,openat -e inject=clock_nanosleep,sync:retval=0 \
    "$fr" run --quiet --seconds 1 --runs 1 --copies "$most" --programs 256 $outputs .
  expect_rc 0
  grep -Eq "^filerate-256 +copy +$most +1 " "$out" || fail "not $most copies: $(cat "$out" "$err")"
  highest=$(awk 'match($0, /\[[0-9]+, [0-9]+\]/) { split(substr($0, RSTART + 1, RLENGTH - 2), fd, ", "); n = fd[2] + 0 }
    !RSTART && /openat/ && match($0, /= [0-9]+$/) { n = substr($0, RSTART + 2) + 0 }
    n > top { top = n } END { print top + 0 }' "$log")
  [ "$highest" -eq $((need - 1)) ] ||
    fail "$most copies under a limit of $limit took descriptors up to $highest, not $((need - 1))"
  # shellcheck disable=SC2086
  run prlimit --nofile="$limit" "${QUICK[@]}" "$fr" run --seconds 1 --copies $((most + 1)) $outputs .
  expect_rc 1
  expect_err_lines "filerate: --copies $((most + 1)) needs $((need + per)) open files at once, more than the limit of $limit \(ulimit -n\)"
  rm -f "$dir/r.json"
done 50</dev/null <<'EOF'
20 --json r.json
40
EOF
expect_left

begin "the largest durations and runs are planned without overflow"
for args in "--seconds $MAX_SECONDS --runs 3" "--seconds 1000000 --runs 10000"; do
  # shellcheck disable=SC2086 # the words are the arguments
  set -- $args
  launch "$fr" run "$@" --copies 2 .
  said() { grep -q 'pauses included' "$err"; }
  wait_for "the plan for $args" said
  grep -qx "filerate: 2 programs x $4 runs x 2 copies: about $(planned "$2" "$4") (pauses included)" \
    "$err" || fail "plan for $args: $(cat "$err")"
  kill -s TERM "$pid"
  reap
  expect_how "signal 15"
  grep -Eq 'runtime error|Sanitizer' "$err" && fail "$(cat "$err")"
  expect_left
done

begin "numbers on the command line are plain decimals, or refused with what was expected"
for opt in seconds runs copies; do
  case $opt in
  seconds) most=$MAX_SECONDS ;;
  runs) most=10000 ;;
  copies) most=1024 ;;
  esac
  for value in 010 0x10 +5 -1 abc '' ' 5' 5x 1e3 0 $((most + 1)) 99999999999999999999; do
    run "$fr" run "--$opt" "$value" .
    expect_rc 2
    hint=
    [ "$value" = 010 ] && hint=' without leading zeros'
    expect_err "filerate: --$opt: expected a whole number from 1 to $most$hint, not \"$value\""
  done
done
run "$fr" run --runs $'1\n2' .
expect_rc 2
expect_err 'filerate: --runs: expected a whole number from 1 to 10000, not "1\x0a2"'
expect_left

begin "more copies than usable CPUs: said, and the CPUs recorded"
run taskset -c 0 "${QUICK[@]}" "$fr" run --seconds 1 --runs 1 --copies 2 --programs 4096 \
  --json r.json .
expect_rc 0
grep -qx 'filerate: note: 2 copies run at once on 1 usable CPU: they take turns on it, which spreads their rates' \
  "$err" || fail "no note: $(cat "$err")"
json "$dir/r.json" 'h["environment"]["cpu"]["usable"] == 1 and h["environment"]["cpu"]["count"] >= 1'
json "$dir/r.json" 'any("usable CPU" in w for w in h["warnings"])'
run taskset -c 0 "${QUICK[@]}" "$fr" run --quiet --seconds 1 --runs 1 --programs 4096 .
expect_rc 0
[ -s "$err" ] && fail "notes despite --quiet: $(cat "$err")"

mount_titles=("a DIR where no copy could run is refused up front, by name"
  "scratch files that do not fit are refused up front, unless told otherwise"
  "the file system record: mountinfo's type and escapes, mount and super options apart")
if can_mount; then
  begin "${mount_titles[0]}"
  chmod 755 "$dir"
  mkdir "$dir/mine" "$dir/theirs" "$dir/ro"
  chown 65534 "$dir/mine"
  mount -t tmpfs -o ro,size=1m tmpfs "$dir/ro"
  while IFS='|' read -r who dirs why; do
    # shellcheck disable=SC2086 # the words are the arguments
    run strace -f -qq -o "$log" -e trace=execve $who "$fr" run --seconds 1 $dirs
    expect_rc 1
    expect_err "filerate: $dir/${dirs##* }: cannot make the copies' directories there: $why"
    grep -q 'execve("[^"]*/filerate-[0-9]' "$log" && fail "$dirs: a program ran: $(cat "$log")"
  done <<'EOF'
setpriv --reuid=65534 --regid=65534 --clear-groups|mine theirs|Permission denied
|. ro|Read-only file system
EOF
  umount "$dir/ro"
  [ -z "$(find "$dir" -mindepth 2)" ] || fail "left behind: $(find "$dir" -mindepth 2)"

  begin "${mount_titles[1]}"
  tmpfs_dir 600k
  run "$fr" run --seconds 1 --programs 4096 mnt
  expect_rc 1
  expect_err "filerate: $dir/mnt has 600 KiB free, but the scratch files of 1 copy of filerate-4096 need 7.8 MiB (--no-space-check starts anyway)"
  [ -z "$(ls -A "$dir/mnt")" ] || fail "left in mnt: $(ls -A "$dir/mnt")"
  run "${QUICK[@]}" "$fr" run --quiet --no-space-check --seconds 1 --runs 1 --programs 4096 mnt
  expect_rc 1
  expect_err 'filerate: filerate-4096 (run 1, copy 1): write: No space left on device'
  [ -z "$(ls -A "$dir/mnt")" ] || fail "left in mnt: $(ls -A "$dir/mnt")"
  umount "$dir/mnt"

  begin "${mount_titles[2]}"
  mkdir "$dir/my mnt"
  mount -t tmpfs -o size=16m,mode=0755,noatime tmpfs "$dir/my mnt"
  run "${QUICK[@]}" "$fr" run --seconds 1 --runs 1 --programs 256 --json r.json "my mnt"
  umount "$dir/my mnt"
  expect_rc 0
  grep -q '(1000 KiB at most at once)' "$err" || fail "size of small files: $(cat "$err")"
  json "$dir/r.json" "h['environment']['filesystem']['mount_point'] == '$dir/my mnt'"
  json "$dir/r.json" 'h["environment"]["filesystem"]["type"] == "tmpfs"'
  json "$dir/r.json" 'h["environment"]["filesystem"]["magic"] == "0x1021994"'
  json "$dir/r.json" 'h["environment"]["filesystem"]["options"].split(",").count("rw") == 1'
  json "$dir/r.json" '"noatime" in h["environment"]["filesystem"]["options"].split(",")'
  json "$dir/r.json" '"size=16384k" in h["environment"]["filesystem"]["super_options"].split(",")'
  json "$dir/r.json" '"size=16384k" not in h["environment"]["filesystem"]["options"]'
else
  for title in "${mount_titles[@]}"; do
    begin "$title"
    skip "mounting a tmpfs needs root outside a confined container"
  done
fi

begin "the file system's type is mountinfo's, the magic beside it; versions include the command's"
run "${QUICK[@]}" "$fr" run --quiet --seconds 1 --runs 1 --programs 4096 --json r.json .
expect_rc 0
type=$(findmnt -n -o FSTYPE -T "$dir") || type=
if [ -n "$type" ]; then
  json "$dir/r.json" "h['environment']['filesystem']['type'] == '$type'"
else
  # No mount in mountinfo holds the directory (a chroot whose root is not a
  # mount point): the type is named from the magic alone.
  json "$dir/r.json" "h['environment']['filesystem']['magic'] == '0x$(stat -f -c %t "$dir")'"
  json "$dir/r.json" "h['environment']['filesystem']['type'] not in ('', 'unknown')"
fi
json "$dir/r.json" "h['environment']['versions']['filerate'] == '$("$fr" --version | awk '{ print $2 }')'"

begin "the progress line fits the terminal, and follows it when it is resized"
run python3 - "$fr" <<'EOF'
import fcntl, os, re, select, signal, struct, sys, termios, time
fr = sys.argv[1]
master, slave = os.openpty()
def columns(n):
    fcntl.ioctl(master, termios.TIOCSWINSZ, struct.pack("HHHH", 24, n, 0, 0))
columns(60)
pid = os.fork()
if pid == 0:
    null = os.open(os.devnull, os.O_RDWR)
    os.dup2(null, 0)
    os.dup2(null, 1)
    os.dup2(slave, 2)
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    os.execv(fr, [fr, "run", "--seconds", "1", "--runs", "1000", "--programs", "256", "."])
os.close(slave)
shown = b""
def drawn():  # each drawing is "\r\033[K" and the line
    return [s[3:] for s in shown.split(b"\r") if s.startswith(b"\x1b[K") and len(s) > 3]
def read_until(done):
    global shown
    end = time.time() + 120
    while time.time() < end and not done():
        if select.select([master], [], [], 0.2)[0]:
            shown += os.read(master, 4096)
    return done()
ok = read_until(lambda: len(drawn()) >= 2)
before = len(drawn())
columns(40)
os.kill(pid, signal.SIGWINCH)
ok = read_until(lambda: any(len(l) <= 39 for l in drawn()[before:])) and ok
after = drawn()[before:]
narrow = next((i for i, l in enumerate(after) if len(l) <= 39), len(after))
ok = read_until(lambda: len(drawn()) >= before + narrow + 3) and ok
os.kill(pid, signal.SIGTERM)
st = os.waitpid(pid, 0)[1]
lines = drawn()
after = lines[before:]
problems = []
if not ok:
    problems.append("not drawn and redrawn in time")
problems += ["wider than 59: %r" % l for l in lines if len(l) > 59]
problems += ["wider than 39 after the resize: %r" % l for l in after[narrow + 1:] if len(l) > 39]
if not any(re.search(rb"about \d+:\d\d:\d\d left", l) for l in lines):
    problems.append("no estimate in hours")
if not os.WIFSIGNALED(st) or os.WTERMSIG(st) != signal.SIGTERM:
    problems.append("status %d" % st)
for p in problems:
    print(p, file=sys.stderr)
sys.exit(1 if problems else 0)
EOF
expect_rc 0
expect_left

# A filerate-4096 that hangs when asked its version (on a FIFO that no one
# writes, where no skipped pause ends the wait), beside a command of its
# own, and leaves a child of its own behind; it runs as the real one
# otherwise.
hung=$work/hung
mkdir "$hung"
cp "$FILERATE" "$P256" "$hung/"
mkfifo "$work/never"
cat >"$hung/filerate-4096" <<EOF
#!/bin/bash
[ "\$1" = --version ] || exec "$bin/filerate-4096" "\$@"
sleep 1000 >/dev/null 2>&1 &
echo \$! >"$work/helper.pid"
echo \$\$ >"$work/probe.pid"
exec <"$work/never"
EOF
chmod 755 "$hung" "$hung/filerate-4096"

begin "a program that hangs when asked its version: a stop signal ends the run"
rm -f "$work/probe.pid"
launch "$hung/filerate" run --seconds 1 --runs 1 --programs 4096 --json r.json .
wait_for "the version to be asked" test -s "$work/probe.pid"
kill -s INT "$pid"
reap
expect_how "signal 2"
wait_for "the program asked to end" gone "$(cat "$work/probe.pid")"
# Neither notes nor the plan of a run that is not to be.
expect_err_lines 'filerate: stopped by Interrupt; nothing completed'
expect_left r.json
# A single stop is passed on, and a background child ignores SIGINT.
kill "$(cat "$work/helper.pid")"

begin "a program that hangs when asked its version is given up after 10 seconds"
rm -f "$work/probe.pid"
run "${QUICK[@]}" "$hung/filerate" run --quiet --seconds 1 --runs 1 --programs 4096 --json r.json .
expect_rc 0
expect_err_lines "filerate: $hung/filerate-4096 --version: no answer within 10 seconds"
wait_for "the program asked to end" gone "$(cat "$work/probe.pid")"
wait_for "the child of the program asked to end" gone "$(cat "$work/helper.pid")" ||
  kill "$(cat "$work/helper.pid")"
json "$dir/r.json" 'r["complete"] and h["environment"]["versions"]["filerate-4096"] == ""'

begin "a child killed from outside is said as the signal's number and name"
launch "$fr" run --seconds 1 --runs 1 --programs 256 .
wait_for "a run to start" scratch_made
kill -s KILL "$(children_of "$pid")"
reap
expect_how "exit 1"
grep -qx 'filerate: filerate-256 (run 1, copy 1): killed by signal 9 (Killed)' "$err" ||
  fail "$(cat "$err")"
expect_left

begin "the rank of the most specific launcher, and names that ranks would share refused"
for case in "OMPI_COMM_WORLD_RANK=2 OMPI_COMM_WORLD_SIZE=3 SLURM_PROCID=0:2" \
  "PMIX_RANK=1 SLURM_PROCID=0 SLURM_STEP_NUM_TASKS=2:1" "PMI_RANK=1 PMI_SIZE=2 SLURM_PROCID=0:1" \
  "SLURM_PROCID=3 SLURM_STEP_NUM_TASKS=4:3"; do
  # shellcheck disable=SC2086 # the words are the variables
  run env ${case%:*} "${QUICK[@]}" "$fr" run --quiet --seconds 1 --runs 1 --programs 4096 \
    --json r.json .
  expect_rc 2
  grep -Eqx 'filerate: --json r.json: the( [0-9]+)? ranks of this job would all write it; put \{rank\} in the name, as in r-\{rank\}.json' \
    "$err" || fail "$case: $(cat "$err")"
  # shellcheck disable=SC2086
  run env ${case%:*} "${QUICK[@]}" "$fr" run --quiet --seconds 1 --runs 1 --programs 4096 \
    --json 'r{rank}.json' --csv 'c-{host}-{rank}.csv' .
  expect_rc 0
  json "$dir/r${case##*:}.json" "h['rank'] == ${case##*:}"
done
run env SLURM_PROCID=0 SLURM_NTASKS=4 "${QUICK[@]}" "$fr" run --quiet --seconds 1 --runs 1 \
  --programs 4096 --json r.json .
expect_rc 0  # a batch script's own process, not a task of a step

begin "under mpirun each rank is the launcher's, the batch's rank aside"
if ! command -v mpirun >/dev/null; then
  skip "mpirun is not installed"
else
  run env SLURM_PROCID=0 OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 \
    mpirun --oversubscribe -np 3 "${QUICK[@]}" "$fr" run --quiet --seconds 1 --runs 1 \
    --programs 4096 --json 'm{rank}.json' .
  expect_rc 0
  for rank in 0 1 2; do json "$dir/m$rank.json" "h['rank'] == $rank"; done
fi

finish
