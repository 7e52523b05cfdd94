# shellcheck shell=bash
# Helpers for the end-to-end tests.  A test script sources this file, runs
# the programs as a user does, each case in a fresh directory, and ends with
# `finish`.  FILERATE_256 and FILERATE_4096 name the programs under test.

set -u
export LC_ALL=C
# In a sanitizer build: a report must not pass for the programs' own exit
# status 1, and the leak check cannot run under strace (valgrind does it).
export ASAN_OPTIONS="exitcode=99:detect_leaks=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="exitcode=99${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

# shellcheck disable=SC2034 # for the scripts that source this file
P256=${FILERATE_256:?FILERATE_256 must name the filerate-256 program}
# shellcheck disable=SC2034
P4096=${FILERATE_4096:?FILERATE_4096 must name the filerate-4096 program}
FACTS=${FILERATE_FACTS:?FILERATE_FACTS must name the filerate-facts program}

# What the programs are built with: the blocks of a pass, and each
# program's phases with the pauses before them (see filerate-facts).
PASS=$("$FACTS" | awk '$1 == "blocks_per_pass" { print $2 }')
[ -n "$PASS" ] || { echo "$FACTS gave no pass" >&2; exit 1; }
# shellcheck disable=SC2034 # for the scripts that source this file
MAX_SECONDS=$("$FACTS" | awk '$1 == "max_seconds" { print $2 }')

work=$(mktemp -d "${TMPDIR:-/tmp}/filerate-test.XXXXXX") || exit 1
# A case that fails half-way may leave mounts or a read-only directory.
trap 'umount -q "$work"/*/mnt 2>/dev/null; chmod -R u+rwx "$work"; rm -rf "$work"' EXIT
title=
dir=

# The whole lines each phase prints, as extended regular expressions.
sample_line() { printf '%s second sample' "$1"; }
rate_line() {  # phase block
  local tail=' '
  [ "$1" = write ] && tail=
  printf '[0-9]+ Kbytes/sec %s %s bufsize %s max blocks%s' "$1" "$2" "$PASS" "$tail"
}

# The block size of PROGRAM, from its name (filerate-256 moves 256 bytes).
block_of() {
  local name=${1##*/}
  echo "${name#filerate-}"
}
# pauses_of PROGRAM SECONDS: its phases, each with its two pauses, as
# "write 2 1 read 3 2 ...".
pauses_of() {
  "$FACTS" "$2" | awk -v p="filerate-$(block_of "$1")" \
    '$1 == p { $1 = ""; print substr($0, 2) }'
}
# phases_of PROGRAM: its phases in order.
phases_of() {
  pauses_of "$1" 10 | awk '{ for (i = 1; i <= NF; i += 3) printf "%s%s", $i, (i + 3 <= NF ? " " : "\n") }'
}

# The lines of a whole successful run of PROGRAM with SECONDS.
run_lines() {
  local phase
  for phase in $(phases_of "$1"); do
    sample_line "$2"; echo
    rate_line "$phase" "$(block_of "$1")"; echo
  done
}

# Each case is reported on a line of its own as it ends, as TAP does:
# "ok 3 - TITLE", "not ok 4 - TITLE", or "ok 5 - TITLE # SKIP REASON" for a
# case that cannot run here; `finish` gives the plan and the counts.
tap_n=0 tap_passed=0 tap_failed=0 tap_skipped=0
case_failures=0 case_skip='' stray_failures=0
# Outcomes of the cases run by in_background go to a file of their own,
# named here, for wait_cases to report in order.
outcomes=

# report STATUS TITLE [DIRECTIVE]: one line of the report.
report() {
  if [ -n "$outcomes" ]; then
    printf '%s\t%s\t%s\n' "$1" "$2" "${3-}" >>"$outcomes"
    return
  fi
  tap_n=$((tap_n + 1))
  echo "$1 $tap_n - $2${3:+ # $3}"
  case $1:${3-} in
  "not ok":*) tap_failed=$((tap_failed + 1)) ;;
  ok:SKIP*) tap_skipped=$((tap_skipped + 1)) ;;
  *) tap_passed=$((tap_passed + 1)) ;;
  esac
}

# end_case: reports the case begun last, if it is still open.
end_case() {
  [ -n "$title" ] || return 0
  if [ "$case_failures" -gt 0 ]; then
    report "not ok" "$title"
  elif [ -n "$case_skip" ]; then
    report ok "$title" "SKIP $case_skip"
  else
    report ok "$title"
  fi
  title=
}

# begin TITLE: ends the case before, and starts this one in a fresh, empty
# directory $dir.
begin() {
  end_case
  title=$1 case_failures=0 case_skip=''
  dir=$(mktemp -d "$work/case.XXXXXX")
}

# Failures go to descriptor 3, the script's standard error, so that a case
# may mute its own.
exec 3>&2
fail() {
  echo "# FAIL: ${title:-(outside a case)}: $*" >&3
  if [ -n "$title" ]; then
    case_failures=$((case_failures + 1))
  else
    stray_failures=$((stray_failures + 1))
  fi
}

# skip REASON: the case cannot run here.  The other cases go on; the script
# passes when they do, and is skipped only when no case could run.
skip() {
  case_skip=$*
}

# in_background FUNCTION ARGS...: runs FUNCTION, which begins a case of its
# own, in the background; wait_cases reports it with its failures, in the
# order started.  Such a case keeps to its $dir and files beside it (not
# `run`'s $out and $err, which the script shares); its standard error is
# muted, since the shell would report every run a signal kills.
background=()
in_background() {
  local k=${#background[@]}
  printf '%s\n' "$*" >"$work/background.$k.what"
  (
    outcomes=$work/background.$k.tap title=
    : >"$outcomes"
    exec 3>"$work/background.$k.log" 2>/dev/null
    "$@"
    end_case
  ) &
  background+=("$!")
}

wait_cases() {
  local k status case_title directive
  end_case
  for k in "${!background[@]}"; do
    wait "${background[k]}"
    cat "$work/background.$k.log" >&3
    if [ ! -s "$work/background.$k.tap" ]; then
      report "not ok" "$(cat "$work/background.$k.what"): ended before reporting"
      continue
    fi
    while IFS=$'\t' read -r status case_title directive; do
      report "$status" "$case_title" "$directive"
    done <"$work/background.$k.tap"
  done
  background=()
}

# run COMMAND...: runs COMMAND in $dir; sets $rc, $out and $err.
out=$work/out
err=$work/err
run() {
  (cd "$dir" && "$@") >"$out" 2>"$err"
  rc=$?
}

# quick COMMAND...: COMMAND with its syncs and pauses skipped, so that a
# run takes no longer than its phases.  The tracer runs detached (-D): the
# program keeps the pid it was started with, and its own exit status.
QUICK=(strace -D -f -qq --seccomp-bpf -o /dev/null -e "trace=clock_nanosleep,sync"
  -e "inject=clock_nanosleep,sync:retval=0")
quick() { "${QUICK[@]}" "$@"; }

# SKIP is the same with the tracer as the parent, for a command whose
# own pid does not matter.
# shellcheck disable=SC2034 # for the scripts that source this
SKIP=(strace -f -qq --seccomp-bpf -o /dev/null -e "trace=clock_nanosleep,sync"
  -e "inject=clock_nanosleep,sync:retval=0")

# companion_bin: the filerate command and the programs together in
# $work/bin, since the command runs the programs beside it; sets bin and fr.
companion_bin() {
  FILERATE=${FILERATE:?FILERATE must name the filerate command}
  bin=$work/bin
  mkdir "$bin"
  cp "$P256" "$P4096" "$FILERATE" "$bin/"
  chmod 755 "$work" "$bin"
  # shellcheck disable=SC2034 # for the scripts that source this
  fr=$bin/filerate
}

# wrap_programs LOG [PREFIX...]: the programs in $bin become wrappers that
# append to LOG a line "PID FD..." with the descriptors above 2 that they
# were given, then run PREFIX and the real program (moved to $bin/real)
# with their arguments.
wrap_programs() {
  local program
  mkdir "$bin/real"
  printf '%s\n' "$@" >"$bin/real/how"
  for program in "$bin"/filerate-256 "$bin"/filerate-4096; do
    mv "$program" "$bin/real/"
    cat >"$program" <<'WRAPPER'
#!/usr/bin/python3 -I
import os, sys
given = []
for fd in range(3, 4096):
    try:
        os.fstat(fd)
        given.append(str(fd))
    except OSError:
        pass
real = os.path.join(os.path.dirname(os.path.abspath(__file__)), "real")
log, *prefix = open(os.path.join(real, "how")).read().splitlines()
with open(log, "a") as out:
    out.write(" ".join([str(os.getpid())] + given) + "\n")
argv = prefix + [os.path.join(real, os.path.basename(__file__))] + sys.argv[1:]
os.execvp(argv[0], argv)
WRAPPER
    chmod 755 "$program"
  done
}

# instant COMMAND...: as quick, and every phase is stopped as soon as it is
# armed, by a SIGALRM on the alarm call itself; strace output goes to $log.
log=$work/strace.log
instant() {
  strace -f -qq -o "$log" -e trace=sync,clock_nanosleep,rt_sigaction,alarm,read,write,lseek,unlink \
    -e inject=clock_nanosleep,sync:retval=0 -e inject=alarm:signal=SIGALRM "$@"
}

# reads_before_main PROGRAM: how many read calls the loader (and any
# sanitizer runtime) makes before main, so that an injection can aim at
# the program's own reads.
reads_before_main() {
  strace -qq -o "$work/dry.log" -e trace=read,write "$1" --version >/dev/null
  awk '/write\(1,/ { exit } /read\(/ { n++ } END { print n + 0 }' "$work/dry.log"
}

expect_rc() {
  [ "$rc" -eq "$1" ] || fail "exit status $rc, expected $1; stderr: $(head -c 300 "$err")"
}

expect_quiet_stdout() {
  [ ! -s "$out" ] || fail "standard output not empty: $(head -c 200 "$out")"
}

# expect_err_lines REGEX...: standard error is exactly these whole lines.
expect_err_lines() {
  local want=$# n=0 line pat
  local -a pats=("$@")
  while IFS= read -r line; do
    pat=${pats[n]-}
    if [ "$n" -ge "$want" ] || ! [[ $line =~ ^$pat$ ]]; then
      fail "stderr line $((n + 1)) is '$line', expected /${pat:-end of output}/"
      return
    fi
    n=$((n + 1))
  done <"$err"
  [ "$n" -eq "$want" ] || fail "stderr has $n lines, expected $want: $(cat "$err")"
  [ ! -s "$err" ] || [ "$(tail -c 1 "$err" | od -An -c | tr -d ' ')" = '\n' ] ||
    fail "stderr does not end in a newline"
}

# expect_err MESSAGE: standard error is this one line, exactly.
expect_err() {
  if [ "$(cat "$err")" != "$1" ] || [ "$(wc -l <"$err")" -ne 1 ]; then
    fail "stderr is '$(cat "$err")', expected '$1'"
  fi
}

# expect_left NAME...: $dir holds exactly these entries (none if no NAME).
expect_left() {
  local have want
  have=$(find "$dir" -mindepth 1 -maxdepth 1 -printf '%f\n' | sort | tr '\n' ' ')
  want=$(printf '%s\n' "$@" | sed '/^$/d' | sort | tr '\n' ' ')
  [ "$have" = "$want" ] || fail "directory holds '$have', expected '$want'"
}

# wait_for WHAT COMMAND...: polls COMMAND until it succeeds.  A loaded
# machine may take long to get there, so the limit is generous
# (WAIT_SECONDS, 120 by default) and only a failure reaches it; then the
# case fails, saying what it waited for, and the status is 1.
WAIT_SECONDS=${WAIT_SECONDS:-120}
wait_for() {
  local what=$1 end=$((SECONDS + WAIT_SECONDS))
  shift
  until "$@"; do
    if [ "$SECONDS" -ge "$end" ]; then
      fail "timed out after $WAIT_SECONDS s waiting for $what"
      return 1
    fi
    sleep 0.05
  done
}

# state_of PID: the process's state, as /proc shows it (R, S, T, t, Z...).
state_of() { awk '{ sub(/.*\) /, ""); print $1 }' "/proc/$1/stat" 2>/dev/null; }
# gone PID...: every one of these processes has ended (a zombie that its
# parent has not reaped yet has ended too).
gone() {
  local p
  for p; do
    [ -e "/proc/$p" ] && [ "$(state_of "$p")" != Z ] && return 1
  done
  return 0
}
# A stage that a run passes through too fast to be caught is held there:
# hold_at SYSCALL [WHEN] is the strace injection that stops the run with
# SIGSTOP once it has made that call (the WHEN-th one; a signal injected
# at a call comes after it), and the test continues it with SIGCONT when it
# is done.  strace injects no signal where it sees only some calls
# (--seccomp-bpf).
hold_at() { echo "inject=$1:signal=SIGSTOP${2:+:when=$2}"; }
# held LOG [PID]: the run that strace traces into LOG (its process PID, when
# strace follows several) is held.  Its state alone would not tell: a
# traced process shows as stopped at every call that strace looks at.
held() { grep -Eq "^${2:+$2 +}--- stopped by SIGSTOP ---\$" "$1" 2>/dev/null; }
# A call held back by strace (delay_enter= a long time) goes on at once
# when the tracer ends: release PID kills the tracer of PID.
release() {
  local tracer
  [[ $1 =~ ^[0-9]+$ ]] || return 1
  tracer=$(awk '$1 == "TracerPid:" { print $2 }' "/proc/$1/status" 2>/dev/null)
  [ -n "$tracer" ] && [ "$tracer" != 0 ] && kill -KILL "$tracer"
}

# skip_all REASON: no case of the script can run here (before the first).
skip_all() {
  echo "1..0 # SKIP $*"
  exit 77
}
need() {
  command -v "$1" >/dev/null || skip_all "$1 is not installed"
}

# read_generator ARRAY: adds to ARRAY the -G option of the generator that
# made the build tree under test, $FILERATE_BUILD, for a scratch tree to be
# made alike (and with the tools that tree is known to have).
read_generator() {
  local -n options=$1
  local generator
  generator=$(sed -n 's/^CMAKE_GENERATOR:INTERNAL=//p' "${FILERATE_BUILD:?}/CMakeCache.txt")
  [ -z "$generator" ] || options+=(-G "$generator")
}

# can_mount: true when this process may mount a tmpfs (root, not confined).
can_mount() {
  local probe=$work/probe
  mkdir -p "$probe" && mount -t tmpfs -o size=4k tmpfs "$probe" 2>/dev/null &&
    umount "$probe"
}

# tmpfs_dir SIZE: a fresh tmpfs of SIZE as $dir/mnt.
tmpfs_dir() {
  mkdir "$dir/mnt" && mount -t tmpfs -o "size=$1,mode=0755" tmpfs "$dir/mnt"
}

# chart_bars SVG: the bars of a chart, a line each,
#   PROGRAM|PHASE|PLACE|SIDE|VALUE|LOW|HIGH|NOTE
# with the exact KiB/s of its tip, or VALUE the words of an empty bar
# ("no complete run"), after checking what a reader takes from the
# picture: each bar has the colour of its entry in the legend (the
# longest entry its side begins with), and within a panel the heights are
# in proportion to the values.  Fails the case when they are not.
chart_bars() {
  python3 - "$1" <<'EOF' || fail "$1: the chart's bars do not say what they show"
import re, sys, xml.etree.ElementTree as ET
S = "{http://www.w3.org/2000/svg}"
root = ET.parse(sys.argv[1]).getroot()
def cls(e, name): return e.get("class") == name
legend = {}
swatches = [e for e in root.iter(S + "rect") if cls(e, "swatch")]
names = [e.text for e in root.iter(S + "text") if cls(e, "series")]
assert len(swatches) == len(names), (swatches, names)
for rect, name in zip(swatches, names): legend[name] = rect.get("fill")
for panel in (e for e in root.iter(S + "g") if cls(e, "panel")):
    program = next(e for e in panel if cls(e, "title")).text.split(",")[0]
    scale = None
    for group in (e for e in panel if cls(e, "group")):
        phase = next(e for e in group if cls(e, "phase")).text
        place = next((e.text for e in group if cls(e, "place")), "")
        for bar in (e for e in group if e.tag == S + "g"):
            tip = bar.find(S + "title").text
            rect = next((e for e in bar if cls(e, "bar")), None)
            note = next((e.text for e in bar if cls(e, "note")), "")
            if rect is None:
                side, words = tip.rsplit(": ", 1)
                print("|".join([program, phase, place, side, words, "", "", note]))
                continue
            side, value, low, high = re.match(
                r"^(.*): (\d+) KiB/s \((\d+) to (\d+)\)", tip).groups()
            if legend:
                entry = max((n for n in legend if side.startswith(n)), key=len)
                assert rect.get("fill") == legend[entry], (tip, rect.get("fill"), legend)
            height = float(rect.get("height"))
            if int(value) > 0:
                scale = scale or height / int(value)
                assert abs(height - scale * int(value)) <= 0.01 * height + 0.01, (tip, height)
            print("|".join([program, phase, place, side, value, low, high, note]))
EOF
}

# finish: ends the last case, gives the plan and the counts, and exits 1 if
# a case failed, 77 (skipped) if no case could run, else 0.
finish() {
  wait_cases
  echo "1..$tap_n"
  echo "# $tap_passed passed, $tap_failed failed, $tap_skipped skipped"
  if [ "$tap_failed" -gt 0 ] || [ "$stray_failures" -gt 0 ]; then
    exit 1
  fi
  if [ "$tap_n" -eq 0 ]; then
    echo "# no case ran" >&2
    exit 1
  fi
  [ "$tap_passed" -gt 0 ] || exit 77
  exit 0
}
