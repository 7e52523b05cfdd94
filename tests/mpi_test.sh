#!/bin/bash
# filerate-mpi under mpirun with three ranks on this machine: one result of
# all ranks with their windows and overlaps, a rank whose directory cannot
# be written, and SIGTERM to mpirun mid-run.
# shellcheck source=tests/lib.sh
. "$(dirname "$0")/lib.sh"
need strace
need python3
MPI_RUN=${FILERATE_MPI:?FILERATE_MPI must name the filerate-mpi program}
MPIEXEC=${MPIEXEC:?MPIEXEC must name mpirun}
FILERATE=${FILERATE:?FILERATE must name the filerate command}

# The program runs the measuring programs beside it.
bin=$work/bin
mkdir "$bin"
cp "$P256" "$P4096" "$MPI_RUN" "$bin/"
chmod 755 "$work" "$bin"
frm=$bin/filerate-mpi

# Shared memory between the ranks of one machine, more ranks than CPUs
# allowed, and root allowed to start them.
LAUNCH=("$MPIEXEC" --oversubscribe --bind-to none --mca btl "self,vader")
[ "$(id -u)" -eq 0 ] && LAUNCH+=(--allow-run-as-root)


# Each rank's exit status, in $dir/status-RANK.  Once one rank has exited
# non-zero, mpirun kills the rest, which may not have written theirs yet:
# the writer runs in a session of its own, beyond mpirun's reach.
# shellcheck disable=SC2016 # expanded by the rank's shell
STATUS=(setsid -w bash -c 'trap : TERM; "$@"; s=$?; echo $s >"status-$OMPI_COMM_WORLD_RANK"; exit $s' rank)

# mpirun may end before the last writer has written.
all_statuses() { [ -s "$dir/status-0" ] && [ -s "$dir/status-1" ] && [ -s "$dir/status-2" ]; }
expect_rank_status() {  # STATUS [CASE]: every one of the three ranks exited so
  local rank
  wait_for "${2:+$2: }the exit status of every rank" all_statuses
  for rank in 0 1 2; do
    [ "$(cat "$dir/status-$rank" 2>/dev/null)" = "$1" ] ||
      fail "${2:+$2: }rank $rank exit status $(cat "$dir/status-$rank" 2>/dev/null), expected $1"
  done
}

begin "three ranks, two runs: one table, one result, windows and overlaps"
mkdir "$dir/area"
run "${LAUNCH[@]}" -np 3 "${SKIP[@]}" "$frm" run --seconds 1 --runs 2 --programs 4096 \
  "$dir/area" --json r.json --csv r.csv --svg r.svg
expect_rc 0
[ "$(grep -cE '^[^ ]+ +[0-2] +filerate-4096 +(write|read) +1 +2 ' "$out")" -eq 6 ] ||
  fail "per-rank rows: $(cat "$out")"
[ "$(grep -cE '^\(total\) +filerate-4096 +(write|read) +3 +2 .* [01]\.[0-9]{3} ' "$out")" -eq 2 ] ||
  fail "totals with an overlap: $(cat "$out")"
grep -q 'coordinated KiB/s overlap' "$out" || fail "no coordinated rate and overlap: $(cat "$out")"
[ "$(grep -c 'host.*rank.*program' "$out")" -eq 1 ] || fail "not one table: $(cat "$out")"
grep -q 'filerate:' "$out" && fail "messages among the table"
# The plan, once, says that every rank runs it.
[ "$(grep -cx 'filerate: 1 program x 2 runs x 1 copy on each of 3 ranks (1 host): about 0:16 (pauses included)' "$err")" -eq 1 ] ||
  fail "the plan: $(cat "$err")"
python3 - "$dir/r.json" <<'EOF' || fail "r.json is not the result of three ranks"
import json, re, sys
r = json.load(open(sys.argv[1]))
assert r["schema"] == "filerate-result/4" and r["complete"], r["schema"]
assert [(h["rank"], h["complete"]) for h in r["hosts"]] == [(0, True), (1, True), (2, True)]
for h in r["hosts"]:
    assert h["environment"]["filesystem"]["type"] and not h["failures"], h
    # The memory is the host's: the note counts the files of all three
    # ranks (7.8 MiB each), where it is said.
    for w in h["warnings"]:
        if w.startswith("the scratch files"):
            assert re.match(r"the scratch files of the 3 ranks on this host "
                            r"\(2[34](\.[0-9])? MiB at most at once\)", w), w
    # One clock: the offset is the error, which half the round trip bounds.
    assert abs(h["clock_offset_seconds"]) <= h["clock_round_trip_seconds"] / 2 + 1e-6, h
s = r["samples"]
assert len(s) == 3 * 2 * 2, len(s)
assert sorted({(x["rank"], x["run"], x["phase"]) for x in s}) == sorted(
    (k, run, p) for k in range(3) for run in (1, 2) for p in ("write", "read"))
assert all(abs(x["window_end"] - x["window_start"] - 1) < 1e-6 for x in s)
assert all(x["series"] for x in s), s  # each rank read its copies' counters
assert len(r["simultaneity"]) == 4, r["simultaneity"]
for x in r["simultaneity"]:
    assert x["participants"] == 3 and 0 <= x["overlap"] <= 1, x
    assert x["coordinated_kbytes_per_sec"] <= x["summed_kbytes_per_sec"] * 1.000001, x
assert len(r["results"]) == 6 and len(r["totals"]) == 2
for t in r["totals"]:
    assert 0 <= t["overlap"] <= 1 and 0 <= t["coordinated"] <= t["aggregate"] * 1.000001, t
EOF
[ "$(wc -l <"$dir/r.csv")" -eq 13 ] || fail "CSV rows: $(cat "$dir/r.csv")"
python3 - "$dir/r.svg" <<'EOF' || fail "r.svg is not the chart of three ranks: $(head -c 600 "$dir/r.svg")"
import re, sys, xml.etree.ElementTree as E
text = " ".join(E.parse(sys.argv[1]).getroot().itertext())
assert "(incomplete)" not in text
assert len(re.findall(r"coordinated: all ranks at once: \d+ KiB/s, overlap [01]\.\d{3}", text)) == 2, text
assert len(re.findall(r"overlap [01]\.\d\d\b", text)) >= 2, text
# A time panel per phase, with the band of one copy across the ranks.
S = "{http://www.w3.org/2000/svg}"
panels = [g for g in E.parse(sys.argv[1]).getroot().iter(S + "g") if g.get("class") == "timeline"]
assert len(panels) == 2 and all(any(e.get("class") == "band" for e in g) for g in panels), panels
EOF
[ -z "$(ls -A "$dir/area")" ] || fail "left in the directory: $(ls -A "$dir/area")"
expect_left area r.json r.csv r.svg
ranks_result=$dir/r.json

begin "the result of three ranks follows the schema document"
if python3 -c 'import jsonschema' 2>/dev/null; then
  python3 - "$(dirname "$0")/../doc/result.schema.json" "$ranks_result" <<'EOF' ||
import json, sys, jsonschema
jsonschema.validate(json.load(open(sys.argv[2])), json.load(open(sys.argv[1])))
EOF
    fail "r.json does not follow the schema document"
else
  skip "python3-jsonschema is not installed"
fi

# Rank 1's copy is killed in run 2: only run 1 ran on every rank, and the
# total, its coordinated rate and compare's figure are all of run 1.  Each
# copy is held at the first sync of its write pause (the others are real),
# and let go, but for the one that is killed there.
begin "a copy killed on one rank: the total is of the runs whole on every rank"
mkdir "$dir/area"
# shellcheck disable=SC2054 # the commas are strace's
held_copies=(strace -f -qq -ff -o "$dir/trace" -e trace=clock_nanosleep,sync
  -e inject=clock_nanosleep:retval=0 -e "$(hold_at sync 1):retval=0")
(cd "$dir" && exec timeout -k 5 "$WAIT_SECONDS" "${LAUNCH[@]}" -np 2 "${held_copies[@]}" "$frm" run \
  --seconds 1 --runs 2 --programs 4096 "$dir/area" --json r.json) >"$out" 2>"$err" &
pid=$!
copy_of() {  # RANK RUN: the pid of that copy, once it is held
  copy=$(compgen -G "$dir/area/filerate-*-$1-1.*.$2/dummy0-*" | sed 's/.*dummy0-//') &&
    [ -n "$copy" ] && held "$dir/trace.$copy"
}
for round in 1 2; do
  for rank in 0 1; do
    wait_for "rank $rank's copy of run $round to be held" copy_of "$rank" "$round" || break 2
    if [ "$rank-$round" = 1-2 ]; then
      kill -KILL "$copy"
    else
      kill -CONT "$copy"
    fi
  done
done
wait "$pid"
(cd "$dir" && "$FILERATE" compare r.json r.json --json c.json) >/dev/null 2>&1 ||
  fail "compare of r.json failed"
python3 - "$dir/r.json" "$dir/c.json" <<'EOF' || fail "totals of different runs: $(cat "$out")"
import json, sys
r, c = json.load(open(sys.argv[1])), json.load(open(sys.argv[2]))
whole = {}
for x in r["samples"]:
    runs = whole.setdefault(x["phase"], {})
    runs[x["run"]] = runs.get(x["run"], 0) + x["kbytes_per_sec"]
for t in r["totals"]:
    assert abs(t["aggregate"] - whole[t["phase"]][1]) <= 1, (t, whole)
    assert t["coordinated"] <= t["aggregate"] * 1.000001 + 1, t
    rows = [x for x in c["rows"] if x["phase"] == t["phase"]]
    assert rows and all(x["runs"] == 1 and abs(x["median"] - t["aggregate"]) <= 1
                        for x in rows), rows
EOF
rm -rf "$dir/area"

# A rank that sees the file system apart from the others: a tmpfs of
# OPTIONS mounted at PATH for it alone, the others keep what is there.
# shellcheck disable=SC2016 # expanded by the rank's shell
APART=(unshare -m --propagation private sh -c
  'mount -t tmpfs -o "$1" tmpfs "$2" || exit 99; shift 2; exec "$@"' apart)

begin "a copy that fails on one rank ends every rank with 1, named with its rank"
if can_mount; then
  mkdir "$dir/area"
  args=(run --seconds 1 --runs 2 --programs 4096 --no-space-check "$dir/area")
  run "${LAUNCH[@]}" -np 2 "${STATUS[@]}" "${SKIP[@]}" "$frm" "${args[@]}" --json r.json \
    : -np 1 "${STATUS[@]}" "${APART[@]}" size=64k "$dir/area" "${SKIP[@]}" "$frm" "${args[@]}"
  [ "$rc" -ne 0 ] || fail "mpirun exit status 0"
  expect_rank_status 1
  grep -Eq '^filerate: filerate-4096 \(host [^ ]+, rank 2, run 1, copy 1\): .*No space left on device$' \
    "$err" || fail "the failure does not name rank 2: $(cat "$err")"
  if [ "$(grep -c '^failed:' "$out")" -ne 1 ] ||
    ! grep -Eq '^failed: filerate-4096 \(host [^ ]+, rank 2, run 1, copy 1\) in the write phase: .*No space left on device$' "$out"; then
    fail "the table does not name rank 2: $(cat "$out")"
  fi
  python3 - "$dir/r.json" <<'EOF' || fail "r.json does not hold the failure"
import json, sys
r = json.load(open(sys.argv[1]))
assert not r["complete"]
assert [len(h["failures"]) for h in r["hosts"]] == [0, 0, 1], r["hosts"]
assert {x["run"] for x in r["samples"]} == {1}, "a round after the failure"
EOF
  left=$(find "$dir/area" -mindepth 1)
  [ -z "$left" ] || fail "left behind: $left"
else
  skip "cannot mount a tmpfs for one rank"
fi

# Twelve copies fail at once: the first ten of the job are listed.
begin "many failing copies: ten under the table, and a count"
if can_mount && tmpfs_dir 64k; then
  run "${LAUNCH[@]}" -np 3 "${SKIP[@]}" "$frm" run --seconds 1 --runs 1 --programs 4096 \
    --copies 4 --no-space-check "$dir/mnt"
  if [ "$(grep -c '^failed: filerate-4096 (host [^ ]*, rank [0-2], run 1, copy [1-4]) in the write phase: ' "$out")" -ne 10 ] ||
    [ "$(grep -c '^failed:' "$out")" -ne 11 ] || ! grep -q '^failed: 2 more copies$' "$out"; then
    fail "not ten failures of the job and a count: $(grep '^failed' "$out")"
  fi
  [ -z "$(ls -A "$dir/mnt")" ] || fail "left in the directory: $(ls -A "$dir/mnt")"
  umount "$dir/mnt"
else
  skip "cannot mount a tmpfs"
fi

# Each case: what rank 1 alone is given (a tmpfs of its own at a path,
# and its options, - for the others'), the status every rank must exit
# with, and the one message, from rank 1.
begin "ranks that cannot start alike: every rank refuses at once, rank 1 says why"
if can_mount; then
  mkdir -p "$dir/top/area"
  area=$dir/top/area
  while IFS="|" read -r -u 4 what mount at options want message; do
    args=(run --seconds 1 --runs 2 --programs 4096)
    mine=("${STATUS[@]}")
    [ "$mount" = - ] || mine+=("${APART[@]}" "$mount" "$dir/$at")
    theirs=("${args[@]}")
    [ "$options" = - ] || read -ra theirs <<<"run $options"
    rm -f "$dir"/status-*
    run timeout -k 5 "$WAIT_SECONDS" "${LAUNCH[@]}" -np 1 "${STATUS[@]}" "$frm" "${args[@]}" "$area" \
      : -np 1 "${mine[@]}" "$frm" "${theirs[@]}" "$area" \
      : -np 1 "${STATUS[@]}" "$frm" "${args[@]}" "$area"
    [ "$rc" -ne 124 ] || fail "$what: the job hangs"
    expect_rank_status "$want" "$what"
    if [ "$(grep -c '^filerate:' "$err")" -ne 1 ] ||
      ! grep -Eq "^filerate: rank 1 \(host [^ ]+\): $message" "$err"; then
      fail "$what: not one message from rank 1: $(grep '^filerate:' "$err")"
    fi
    [ -z "$(ls -A "$area")" ] || fail "$what: left in the directory: $(ls -A "$area")"
  done 4<<'TABLE'
DIR missing on one rank|size=1m|top|-|2|DIR: .*/top/area: No such file or directory
another --runs|-|-|--seconds 1 --runs 3 --programs 4096|2|--runs 3, not rank 0's 2: every rank needs the same settings$
another --programs|-|-|--seconds 1 --runs 2 --programs 256|2|--programs 256, not rank 0's 4096: every rank
another --seconds|-|-|--seconds 2 --runs 2 --programs 4096|2|--seconds 2, not rank 0's 1: every rank
another --interval|-|-|--seconds 1 --runs 2 --programs 4096 --interval 0|2|--interval 0, not rank 0's 100: every rank
two DIRs on one rank, one on the others|-|-|--seconds 1 --runs 2 --programs 4096 /tmp|2|DIR count 2, not rank 0's 1: every rank
scratch files too big for one rank|size=64k|top/area|-|1|.*/top/area has .* free, but the scratch files
DIR read-only on one rank|ro,size=1m|top/area|-|1|.*/top/area: cannot make the copies' directories there: Read-only file system$
TABLE
else
  skip "cannot mount a tmpfs for one rank"
fi

# Rank 0 cannot create its output (2), rank 1 cannot write DIR (1): every
# rank exits with the worse.
begin "ranks that refuse for different reasons: every rank exits with the worst status"
if can_mount; then
  mkdir -p "$dir/top/area"
  area=$dir/top/area
  args=(run --seconds 1 --runs 2 --programs 4096)
  run timeout -k 5 "$WAIT_SECONDS" "${LAUNCH[@]}" -np 1 "${STATUS[@]}" "$frm" "${args[@]}" "$area" \
    --json "$dir/none/r.json" \
    : -np 1 "${STATUS[@]}" "${APART[@]}" ro,size=1m "$area" "$frm" "${args[@]}" "$area" \
    : -np 1 "${STATUS[@]}" "$frm" "${args[@]}" "$area"
  [ "$rc" -ne 124 ] || fail "the job hangs"
  expect_rank_status 2
  grep -q 'none/r.json' "$err" || fail "rank 0 does not name its output: $(cat "$err")"
  grep -q 'Read-only file system' "$err" || fail "rank 1 does not say why: $(cat "$err")"
else
  skip "cannot mount a tmpfs for one rank"
fi

# Each rank's scratch files would fit in the 12 MiB, the three ranks'
# together do not.
begin "ranks on one file system: the space they need together"
if can_mount && tmpfs_dir 12m; then
  run "${LAUNCH[@]}" -np 3 "${STATUS[@]}" "$frm" run --seconds 1 --runs 1 --programs 4096 \
    "$dir/mnt"
  expect_rank_status 1
  [ "$(grep -cE '^filerate: rank [0-2] \(host [^ ]+\): .*/mnt has 12 MiB free, but the scratch files of 3 copies of filerate-4096 need 23 MiB' "$err")" -eq 3 ] ||
    fail "not every rank refuses for all three: $(grep '^filerate' "$err")"
  [ -z "$(ls -A "$dir/mnt")" ] || fail "left in the directory: $(ls -A "$dir/mnt")"
  umount "$dir/mnt"
else
  skip "cannot mount a tmpfs"
fi

# The 12 MiB is shared by all three ranks, the second directory by ranks
# 0 and 1 alone: each directory counts the ranks that share it.
begin "ranks that share one of two directories: the space they need there together"
if can_mount && tmpfs_dir 12m; then
  mkdir "$dir/own"
  args=(run --seconds 1 --runs 1 --programs 4096 "$dir/mnt" "$dir/own")
  run timeout -k 5 "$WAIT_SECONDS" "${LAUNCH[@]}" -np 2 "${STATUS[@]}" "$frm" "${args[@]}" \
    : -np 1 "${STATUS[@]}" "${APART[@]}" size=64m "$dir/own" "$frm" "${args[@]}"
  expect_rank_status 1
  [ "$(grep -cE '^filerate: rank [0-2] \(host [^ ]+\): .*/mnt has 12 MiB free, but the scratch files of 3 copies of filerate-4096 need 23 MiB' "$err")" -eq 3 ] ||
    fail "not every rank refuses for all three: $(grep '^filerate' "$err")"
  left=$(find "$dir/mnt" "$dir/own" -mindepth 1)
  [ -z "$left" ] || fail "left behind: $left"
  umount "$dir/mnt"
else
  skip "cannot mount a tmpfs"
fi

# The filerate-mpi processes below pid, wherever wrappers put them.
ranks_below() {
  local child
  for child in $(pgrep -P "$1"); do
    if [ "$(ps -o comm= -p "$child")" = filerate-mpi ]; then
      echo "$child"
    else
      ranks_below "$child"
    fi
  done
}

# Rank 1's removal of its copy's directory is held back (its first
# unlinkat: the probe of the directory goes by rmdir) until after the stop: rank
# 0 waits for it in the gather of round 1 when the stop comes.  That round
# is no total, and rank 0 may not end (and make mpirun kill the job)
# before rank 1 has removed its directory.
begin "a stop while rank 0 waits for a slow rank: nothing counted, nothing left"
mkdir "$dir/area"
args=(run --seconds 1 --runs 2 --programs 4096 "$dir/area")
traced_rank() {  # LOG: the strace command that runs a rank, its pauses skipped
  echo strace -D -f -qq -o "$1" -e trace=clock_nanosleep,sync,unlinkat \
    -e inject=clock_nanosleep,sync:retval=0
}
read -ra first <<<"$(traced_rank "$dir/rank0.trace")"
read -ra slow <<<"$(traced_rank "$dir/rank1.trace")"
slow+=(-e "inject=unlinkat:delay_enter=600s:when=1")
(cd "$dir" && exec timeout -k 5 "$WAIT_SECONDS" "${LAUNCH[@]}" -np 1 "${STATUS[@]}" "${first[@]}" \
  "$frm" "${args[@]}" --json r.json : -np 1 "${STATUS[@]}" "${slow[@]}" "$frm" "${args[@]}") \
  >"$out" 2>"$err" &
pid=$!
# Rank 0 has removed its copy's directory, rank 1 is held removing its own.
rank0_done() {
  grep -Eq 'unlinkat\([0-9]+, "filerate-[^"/]*-0-1\.[^"/]*", AT_REMOVEDIR\) += 0' "$dir/rank0.trace" 2>/dev/null &&
    grep -Eq 'unlinkat\([0-9]+, "filerate-[^"/]*-1-1\.' "$dir/rank1.trace" 2>/dev/null
}
wait_for "rank 0 to end its round while rank 1 removes its copy's directory" rank0_done
if [ "$(compgen -G "$dir/area/filerate-*" | wc -l)" -ne 1 ]; then
  fail "not rank 1's directory alone: $(ls -A "$dir/area")"
fi
for p in $(ranks_below "$pid"); do kill -TERM "$p"; done
# The held call's line, once rank 1 traces its copy too, begins with the pid.
held_rank=$(awk '/unlinkat\(/ { held = $1 } END { print held }' "$dir/rank1.trace")
release "$held_rank"
wait "$pid"
[ "$?" -ne 124 ] || fail "the job hangs"
for rank in 0 1; do
  [ "$(cat "$dir/status-$rank" 2>/dev/null)" = 143 ] ||
    fail "rank $rank did not end of its SIGTERM: $(cat "$dir/status-$rank" 2>/dev/null)"
done
grep -q '^filerate: stopped by Terminated; nothing completed$' "$err" ||
  fail "rank 0 counts a round not every rank finished: $(cat "$err" "$out")"
python3 -c 'import json, sys; r = json.load(open(sys.argv[1])); assert not r["complete"] and not r["samples"]' \
  "$dir/r.json" || fail "r.json holds a round not every rank finished"
[ -z "$(ls -A "$dir/area")" ] || fail "left in the directory: $(ls -AR "$dir/area")"

# Rank 1 is held at its first look at DIR, past the start's agreement:
# rank 0 waits for it in the steps before the run, and would refuse its
# output after them.  A stop meanwhile is no refusal: rank 0 dies of it,
# as every stopped rank does, and never leaves by exit with MPI
# unfinished.
begin "a stop while rank 0 waits for a held rank before the run: it dies of it"
mkdir "$dir/area"
args=(run --seconds 1 --runs 1 --programs 4096 --json "$dir/no/r.json" "$dir/area")
slow=(strace -f -qq -o "$dir/rank1.trace" -P "$dir/area" -e trace=openat
  -e "$(hold_at openat 1)")
(cd "$dir" && exec timeout -k 5 "$WAIT_SECONDS" "${LAUNCH[@]}" -np 1 "${STATUS[@]}" "$frm" "${args[@]}" \
  : -np 1 "${STATUS[@]}" "${slow[@]}" "$frm" "${args[@]}") >"$out" 2>"$err" &
pid=$!
# The held rank's pid begins the lines of its trace.
held_rank=
held_at_dir() {
  held_rank=$(awk '$2 == "---" && $3 == "stopped" { print $1; exit }' "$dir/rank1.trace" 2>/dev/null)
  [ -n "$held_rank" ]
}
if wait_for "rank 1 to be held" held_at_dir; then
  for p in $(ranks_below "$pid"); do [ "$p" = "$held_rank" ] || kill -TERM "$p"; done
  wait_for "rank 0 to end" test -s "$dir/status-0"
  kill -CONT "$held_rank"
fi
wait "$pid"
[ "$?" -ne 124 ] || fail "the job hangs"
[ "$(cat "$dir/status-0" 2>/dev/null)" = 143 ] ||
  fail "rank 0 did not die of its SIGTERM: $(cat "$dir/status-0" 2>/dev/null); $(cat "$err")"

# The children's stop must come from their rank alone, which has noticed
# it: a copy killed by the launcher's signal first would pass for failed.
# Rank 1's signals are traced, with who sent each.
begin "SIGTERM to each rank's process group, as launchers send it: a stop, not a failure"
mkdir "$dir/area"
traced=(strace -DD -f -qq -o "$dir/signals" -e trace=none -e signal=SIGTERM)
args=(run --seconds 600 --runs 3 --programs 4096 "$dir/area")
(cd "$dir" && exec timeout -k 5 "$WAIT_SECONDS" "${LAUNCH[@]}" -np 1 "$frm" "${args[@]}" --json r.json \
  : -np 1 "${traced[@]}" "$frm" "${args[@]}") >"$out" 2>"$err" &
pid=$!
copies_started() { [ "$(compgen -G "$dir/area/filerate-*/dummy0-*" | wc -l)" -eq "$1" ]; }
wait_for "both ranks' copies to start" copies_started 2
ranks=$(ranks_below "$pid")
for p in $ranks; do kill -TERM -- "-$(ps -o pgid= -p "$p" | tr -d ' ')"; done
wait "$pid"
[ "$?" -ne 124 ] || fail "the job hangs"
grep -q '^filerate: stopped by Terminated' "$err" || fail "no stop: $(cat "$err")"
grep -q 'killed by signal' "$err" && fail "a stopped copy passes for failed: $(cat "$err")"
[ -z "$(ls -A "$dir/area")" ] || fail "left in the directory: $(ls -AR "$dir/area")"
rank1=$(echo "$ranks" | sed -n 2p)
# Each signal sent to a copy: "PID --- SIGTERM {... SI_USER, si_pid=FROM, ...".
senders=$(awk -v rank="$rank1" '/--- SIGTERM .*SI_USER/ && $1 != rank {
  sub(/.*si_pid=/, ""); sub(/,.*/, ""); print }' "$dir/signals" | sort -u)
[ "$senders" = "$rank1" ] ||
  fail "rank 1's copy was not stopped by rank 1 ($rank1) alone, but by: $senders"

begin "SIGTERM to mpirun mid-run: every process ends, nothing is left"
mkdir "$dir/area"
(cd "$dir" && exec "${LAUNCH[@]}" -np 3 "$frm" run --seconds 600 --runs 3 "$dir/area" \
  --json r.json --svg r.svg) >"$out" 2>"$err" &
pid=$!
wait_for "every rank's copy to start" copies_started 3
children=$(compgen -G "$dir/area/filerate-*/dummy0-*" | sed 's/.*dummy0-//')
[ "$(echo "$children" | wc -w)" -eq 3 ] || fail "not every rank started: $(ls -R "$dir/area")"
ranks=$(pgrep -P "$pid")
kill -TERM "$pid"
wait_for "mpirun to end on SIGTERM" gone "$pid" || kill -KILL "$pid"
wait "$pid"
rc=$?
[ "$rc" -ne 0 ] || fail "mpirun exit status 0 after SIGTERM"
# shellcheck disable=SC2086 # the pids
wait_for "every rank and copy to end" gone $ranks $children
grep -q 'stopped by Terminated' "$err" || fail "rank 0 does not say it stopped: $(cat "$err")"
[ -z "$(ls -A "$dir/area")" ] || fail "left in the directory: $(ls -AR "$dir/area")"
python3 -c 'import json, sys; assert not json.load(open(sys.argv[1]))["complete"]' \
  "$dir/r.json" || fail "r.json missing or complete"
grep -q '<title>[^<]* (incomplete)</title>\|(incomplete)</text>' "$dir/r.svg" ||
  fail "r.svg does not say it is incomplete: $(head -c 600 "$dir/r.svg")"

# Names that are not UTF-8 or hold a terminal's escape: every rank's part
# reaches rank 0 whole, the result keeps the two directories apart, and
# nothing shows them raw.
begin "directories not UTF-8 or with controls: one result of every rank, read back exactly"
mkdir "$dir/"$'\xff' "$dir/"$'\xfe\x1b[2J'
run "${LAUNCH[@]}" -np 2 "${SKIP[@]}" "$frm" run --seconds 1 --runs 1 --programs 4096 \
  "$dir/"$'\xff' "$dir/"$'\xfe\x1b[2J' --json r.json
expect_rc 0
! LC_ALL=C grep -q $'[\x01-\x09\x0b-\x1f\x7f-\xff]' "$out" "$err" ||
  fail "raw bytes in: $(od -c "$out" "$err" | head)"
for shown in '\xff' '\xfe\x1b[2J'; do
  grep -qxF "in $dir/$shown:" "$out" || fail "$shown is not shown escaped: $(cat "$out")"
done
python3 - "$dir" "$dir/r.json" <<'EOF' || fail "the names are not kept"
import json, sys
r = json.load(open(sys.argv[2], encoding="utf-8"))
want = [sys.argv[1] + "/\\xff", sys.argv[1] + "/\\xfe\x1b[2J"]
assert r["settings"]["directories"] == want, r["settings"]
assert sorted((s["rank"], s["directory"]) for s in r["samples"]) == sorted(
    (k, d) for k in (0, 1) for d in want for _ in ("write", "read")), r["samples"]
EOF
run "$FILERATE" merge r.json
expect_rc 0
[ -z "$(find "$dir/"$'\xff' "$dir/"$'\xfe\x1b[2J' -mindepth 1)" ] || fail "left in the directories"

begin "filerate itself needs no MPI"
if command -v ldd >/dev/null; then
  ldd "$FILERATE" | grep -q mpi && fail "filerate links MPI: $(ldd "$FILERATE" | grep mpi)"
  ldd "$MPI_RUN" | grep -q libmpi || fail "filerate-mpi does not link MPI"
else
  skip "ldd is not installed"
fi

# Two runs cannot reach the gate's threshold: rank 0 exits 4, and so
# must every rank, not only the launcher.
begin "a gate that cannot judge: every rank exits 4, as rank 0 does"
mkdir "$dir/a" "$dir/b"
run "${LAUNCH[@]}" -np 3 "${STATUS[@]}" "${SKIP[@]}" "$frm" run --seconds 1 --runs 2 \
  --programs 4096 --fail-if-slower 5 "$dir/a" "$dir/b"
expect_rc 4
expect_rank_status 4
grep -q 'fail-if-slower cannot judge' "$err" || fail "the gate is not said: $(cat "$err")"

# Each case: the arguments of run, and what its one message says.
begin "bad usage: one message for the job, exit 2"
while IFS="|" read -r -u 4 given says; do
  read -ra given <<<"$given"
  rm -f "$dir"/status-*
  run "${LAUNCH[@]}" -np 3 "${STATUS[@]}" "$frm" run "${given[@]}"
  expect_rank_status 2 "$says"
  [ "$(grep -c -e "$says" "$err")" -eq 1 ] || fail "$says: not one message: $(cat "$err")"
done 4<<TABLE
--seconds 0 .|seconds
$dir $dir|is given twice
--interval 0 --timeline-csv $dir/t.csv .|--timeline-csv needs readings of the copies, which --interval 0 turns off
TABLE

finish
