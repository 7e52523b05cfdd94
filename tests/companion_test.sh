#!/bin/bash
# The filerate command against the real programs, with their pauses skipped
# by strace: tables, JSON, CSV and SVG, failing children, a suspension by
# Ctrl-Z, and merging the results of several ranks.
# shellcheck source=tests/lib.sh
. "$(dirname "$0")/lib.sh"
need strace
need python3

companion_bin


# check_json FILE SAMPLES RESULTS: FILE is a result of the schema with that
# many samples and results, whose samples agree with its results.
check_json() {
  python3 - "$@" <<'EOF' || fail "$1: not the expected result"
import json, sys
path, n_samples, n_results = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
r = json.load(open(path))
assert r["schema"] == "filerate-result/4", r["schema"]
for key in ("settings", "hosts", "samples", "rounds", "simultaneity", "results",
            "totals", "complete"):
    assert key in r, key
assert len(r["hosts"]) == 1, r["hosts"]
host = r["hosts"][0]
for key in ("host", "rank", "settings", "environment", "failures",
            "complete", "warnings"):
    assert key in host, key
env = host["environment"]
for key in ("filesystem", "kernel", "cpu", "memory", "versions", "date", "arguments"):
    assert key in env, key
assert env["filesystem"]["type"] and "free_bytes" in env["filesystem"], env["filesystem"]
assert all(v for v in env["versions"].values()), env["versions"]
assert len(r["samples"]) == n_samples, len(r["samples"])
assert len(r["results"]) == n_results, len(r["results"])
for s in r["samples"]:
    window = {"window_start", "window_end"}
    window |= {"overrun_seconds"} if s["phase"] == "write" else set()
    # The series with its halves, and a stall where one was seen.
    series = {"series", "first_half_bytes", "second_half_bytes"}
    assert set(s) - {"stall_start", "stall_end"} == {
        "host", "rank", "program", "phase", "run", "copy", "kbytes_per_sec",
        "directory"} | window | series, s
    length = s["window_end"] - s["window_start"]
    assert abs(length - r["settings"]["seconds"]) < 1e-6, s
    assert s["kbytes_per_sec"] >= 0
for x in r["results"]:
    assert 0 <= x["overlap"] <= 1 and x["coordinated"] <= x["aggregate"] * 1.000001, x
for x in r["results"]:
    rates = [s["kbytes_per_sec"] for s in r["samples"]
             if (s["program"], s["phase"]) == (x["program"], x["phase"])]
    assert x["min"] == min(rates) and x["max"] == max(rates), x
    assert x["min"] <= x["median"] <= x["max"], x
EOF
}

# check_svg FILE BARS: FILE parses as SVG and has BARS bars.
check_svg() {
  python3 - "$@" <<'EOF' || fail "$1: not an SVG with $2 bars"
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
assert root.tag == "{http://www.w3.org/2000/svg}svg", root.tag
bars = [e for e in root.iter("{http://www.w3.org/2000/svg}rect") if e.get("class") == "bar"]
assert len(bars) == int(sys.argv[2]), len(bars)
assert all(float(b.get("height")) >= 0 for b in bars)
EOF
}

table_rows() { grep -cE '^filerate-(256|4096) +(write|read|copy) ' "$1"; }

begin "run: one copy, two runs, every output"
mkdir "$dir/area"
run "${SKIP[@]}" "$fr" run --seconds 1 --runs 2 --json r.json --csv r.csv \
  --svg r.svg "$dir/area"
expect_rc 0
[ "$(table_rows "$out")" -eq 5 ] || fail "table: $(cat "$out")"
grep -Eq '^filerate-256 +copy +1 +2 ' "$out" || fail "no copy row for 1 copy, 2 runs"
grep -q 'page cache' "$err" || fail "no note that the files fit in memory"
check_json "$dir/r.json" 10 5
[ "$(wc -l <"$dir/r.csv")" -eq 11 ] || fail "CSV rows: $(cat "$dir/r.csv")"
head -n 1 "$dir/r.csv" | grep -qx 'host,rank,program,phase,run,copy,kbytes_per_sec,directory' ||
  fail "CSV header"
check_svg "$dir/r.svg" 5
[ -z "$(ls -A "$dir/area")" ] || fail "left in the directory: $(ls -A "$dir/area")"

begin "run: three copies at once, JSON on standard output"
run "${SKIP[@]}" "$fr" run --quiet --seconds 1 --runs 2 --copies 3 --json - --programs 256 \
  .
expect_rc 0
[ "$(table_rows "$err")" -eq 3 ] || fail "table on stderr: $(cat "$err")"
grep -Eq '^filerate-256 +write +3 +2 ' "$err" || fail "no row for 3 copies, 2 runs"
grep -q 'page cache' "$err" && fail "a note despite --quiet"
grep -Eq '^filerate-256 +write +3 +2 +([0-9]+ +){4}[0-9]+ +[01]\.[0-9]{3} ' "$err" ||
  fail "no coordinated rate and overlap of the copies: $(cat "$err")"
check_json "$out" 18 3
expect_left

begin "run: a child that fails gives exit 1 and its message"
run strace -f -qq --seccomp-bpf -o /dev/null -e "trace=clock_nanosleep,sync,write" \
  -e "inject=clock_nanosleep,sync:retval=0" -e "inject=write:error=ENOSPC:when=100" \
  "$fr" run --seconds 1 --runs 2 --programs 4096 --json r.json .
expect_rc 1
grep -qx 'filerate: filerate-4096 (run 1, copy 1): write: No space left on device' "$err" ||
  fail "message not relayed: $(cat "$err")"
python3 -c 'import json,sys; r=json.load(open(sys.argv[1])); assert not r["complete"] and len(r["hosts"][0]["failures"]) == 1' \
  "$dir/r.json" || fail "failure not in the JSON"
expect_left r.json
if [ "$(id -u)" -eq 0 ]; then
  chmod 755 "$dir"
  run setpriv --reuid=65534 --regid=65534 --clear-groups -- "$fr" run --seconds 1 \
    --runs 1 "$dir"
else
  chmod 555 "$dir"
  run "$fr" run --seconds 1 --runs 1 "$dir"
fi
expect_rc 1
grep -q 'Permission denied' "$err" || fail "no reason for the unwritable directory: $(cat "$err")"
chmod 755 "$dir"

# Its children are in groups of their own, which the terminal's stop does
# not reach: filerate stops them with itself, and continues them with it.
begin "run: Ctrl-Z suspends the children too; the round is left out of the aggregate"
"$fr" run --seconds 1 --runs 2 --programs 4096 "$dir" --json "$dir/r.json" >"$out" 2>"$err" &
pid=$!
in_state() { [ "$(state_of "$1")" = "$2" ]; }
running() { [ "$(state_of "$1")" != T ]; }
started() { compgen -G "$dir/filerate-*/dummy0-*" >/dev/null; }
wait_for "a run to start" started
child=$(compgen -G "$dir/filerate-*/dummy0-*" | sed 's/.*dummy0-//')
kill -s TSTP "$pid"
wait_for "filerate to stop" in_state "$pid" T
wait_for "its child to stop with it" in_state "$child" T
kill -s CONT "$pid"
wait_for "its child to be continued" running "$child"
wait "$pid"
rc=$?
expect_rc 0
grep -q '^~ filerate-4096 run 1 in .*: the run was suspended during it' "$out" ||
  fail "the suspended round is not said: $(cat "$out")"
python3 - "$dir/r.json" <<'EOF' || fail "r.json counts the suspended round"
import json, sys
r = json.load(open(sys.argv[1]))
assert sorted({(x["run"], x.get("stopped", False)) for x in r["rounds"]}) == [(1, True), (2, False)], r["rounds"]
assert any("suspended" in w for w in r["hosts"][0]["warnings"]), r["hosts"][0]["warnings"]
# Its rates are not kept: they take in the time it stood still.
assert not any(s["run"] == 1 for s in r["samples"]), r["samples"]
for x in r["results"]:
    run2 = [s["kbytes_per_sec"] for s in r["samples"] if s["phase"] == x["phase"] and s["run"] == 2]
    assert x["median"] == x["min"] == run2[0], (x, run2)
for t in r["totals"]:
    run2 = [s["kbytes_per_sec"] for s in r["samples"] if s["phase"] == t["phase"] and s["run"] == 2]
    assert t["aggregate"] == run2[0], (t, run2)
EOF
rm -f "$dir/r.json"
expect_left

# SIGSTOP to filerate alone: its copy runs on and ends meanwhile, and its
# lines are read when filerate goes on.  Their rates stand; their windows,
# placed by when they were read, are left out.
begin "run: stopped while its copy ran, it keeps the rates and drops the windows"
"${QUICK[@]}" "$fr" run --seconds 2 --runs 2 --programs 4096 "$dir" --json "$dir/r.json" \
  >"$out" 2>"$err" &
pid=$!
first_round() { compgen -G "$dir/filerate-*.1/dummy0-*" >/dev/null; }
wait_for "a run to start" first_round
child=$(compgen -G "$dir/filerate-*.1/dummy0-*" | sed 's/.*dummy0-//')
kill -s STOP "$pid"
wait_for "the copy to end" in_state "$child" Z
kill -s CONT "$pid"
wait "$pid"
rc=$?
expect_rc 0
grep -Eq '^~ filerate-4096 run 1 in .*: this process stood still for [0-9.]+ s while its copies ran, and read their lines late: ' "$out" ||
  fail "no note of the late lines: $(cat "$out")"
grep -q 'ran on for up to' "$out" && fail "a false overrun: $(cat "$out")"
python3 - "$dir/r.json" <<'EOF' || fail "r.json"
import json, sys
r = json.load(open(sys.argv[1]))
assert sorted((s["run"], "window_start" in s) for s in r["samples"]) == [
    (1, False), (1, False), (2, True), (2, True)], r["samples"]
assert all(x["overlap"] == 1 for x in r["results"]), r["results"]
assert any("stood still" in w for w in r["hosts"][0]["warnings"])
EOF
rm -f "$dir/r.json"
expect_left

# Descriptors 7 and 8 open in filerate (and the result's temporary file,
# its version probe's pipes): none reaches a program.
begin "run: the programs get standard input, output and error alone"
(
  cd "$dir" || exit 1
  bin=$work/fdbin
  mkdir "$bin"
  cp "$P256" "$P4096" "$FILERATE" "$bin/"
  wrap_programs "$work/fds"
  "${SKIP[@]}" "$bin/filerate" run --seconds 1 --runs 1 --copies 2 --json r.json \
    "$dir" 7<"$work" 8>>"$work/fds"
) >"$out" 2>"$err"
rc=$?
expect_rc 0
# The version probes and the copies: 2 + 2 x 2.
[ "$(wc -l <"$work/fds")" -eq 6 ] || fail "not every program ran: $(cat "$work/fds")"
awk 'NF > 1' "$work/fds" | grep -q . && fail "descriptors given: $(cat "$work/fds")"
rm "$dir/r.json"
expect_left

# What a run killed at once leaves: its copies' directories, named with
# their host and pid.  Only this host's, of a process that is gone and
# whose lock no one holds, are removed, with what a copy leaves in them.
begin "run: stale copy directories of a dead process are removed, any other kept"
host=$(hostname)
sleep 0 &
dead=$!
wait "$dead"
sleep 600 >/dev/null 2>&1 &
live=$!
mkdir "$dir/area"
for name in "$host-0-1.$dead.2" "$host-3-2.$dead.7" "$host-0-1.$live.2" \
  "$host-1-0-1.$dead.2" "$host-0-1.$dead.2.x" "$host-0-2.$dead.3" "$host-0-3.$dead.3"; do
  mkdir "$dir/area/filerate-$name"
  head -c 4096 /dev/zero >"$dir/area/filerate-$name/dummy0-$dead"
  : >"$dir/area/filerate-$name/dummy1-$dead"
done
echo mine >"$dir/area/filerate-$host-0-2.$dead.3/notes"
# A link planted in place of one leads nowhere: what it points at is kept.
mkdir "$dir/elsewhere"
: >"$dir/elsewhere/dummy0-$dead"
ln -s "$dir/elsewhere" "$dir/area/filerate-$host-0-4.$dead.3"
# A run of another PID namespace holds its lock: its pid means nothing here.
flock --no-fork "$dir/area/filerate-$host-0-3.$dead.3" sleep 600 >/dev/null 2>&1 &
locker=$!
# shellcheck disable=SC2016 # the argument of sh
wait_for "the lock to be taken" sh -c 'grep -q " $1 " /proc/locks' sh "$locker"
run "${SKIP[@]}" "$fr" run --seconds 1 --runs 1 --programs 4096 "$dir/area"
expect_rc 0
kill "$live" "$locker"
for gone in "$host-0-1.$dead.2" "$host-3-2.$dead.7"; do
  grep -qx "filerate: removed $dir/area/filerate-$gone, which process $dead of this host left when it was killed" "$err" ||
    fail "$gone not said: $(cat "$err")"
done
grep -Eqx "filerate: cannot remove $dir/area/filerate-$host-0-2.$dead.3: Directory not empty; it is left there" "$err" ||
  fail "the directory with another file is not said: $(cat "$err")"
# Another host's (HOST-1, rank 0), a live pid's, a name of another form,
# a locked one's; the file that is no copy's, and its directory.
kept=$(for name in "$host-0-1.$live.2" "$host-1-0-1.$dead.2" "$host-0-1.$dead.2.x" "$host-0-3.$dead.3"; do
  printf '%s\n' "filerate-$name" "filerate-$name/dummy0-$dead" "filerate-$name/dummy1-$dead"
done; printf '%s\n' "filerate-$host-0-2.$dead.3" "filerate-$host-0-2.$dead.3/notes" \
  "filerate-$host-0-4.$dead.3")
left=$(cd "$dir/area" && find . -mindepth 1 | sed 's|^\./||' | sort)
[ "$left" = "$(sort <<<"$kept")" ] || fail "left: $left"
[ -e "$dir/elsewhere/dummy0-$dead" ] || fail "a file a planted link points at is removed"
rm -r "$dir/area" "$dir/elsewhere"

begin "merge: ranks side by side, and one that is not comparable"
for rank in 0 1 2; do
  (cd "$dir" && SLURM_PROCID=$rank "${SKIP[@]}" "$fr" run --quiet --seconds 1 \
    --runs 1 --programs 4096 --json 'rank{rank}.json' .) >"$work/rank$rank" 2>&1 &
done
wait
OMPI_COMM_WORLD_RANK=3 run "${SKIP[@]}" "$fr" run --quiet --seconds 2 --runs 1 \
  --programs 4096 --json 'rank{rank}.json' .
expect_left rank0.json rank1.json rank2.json rank3.json
run "$fr" merge rank0.json rank1.json rank2.json --json all.json --svg all.svg
expect_rc 0
[ "$(grep -cE '^[^ ]+ +[0-2] +filerate-4096 ' "$out")" -eq 6 ] ||
  fail "per-host rows: $(cat "$out")"
[ "$(grep -cE '^\(total\) +filerate-4096 +(write|read) +3 ' "$out")" -eq 2 ] ||
  fail "totals of three copies: $(cat "$out")"
python3 -c '
import json, sys
m = json.load(open(sys.argv[1]))
assert m["schema"] == "filerate-result/4" and len(m["hosts"]) == 3
assert len(m["simultaneity"]) == 2 and all(x["participants"] == 3 for x in m["simultaneity"]), m["simultaneity"]
for t in m["totals"]:
    per = [r["aggregate"] for r in m["results"] if r["phase"] == t["phase"]]
    assert abs(t["aggregate"] - sum(per)) < 1e-6, (t, per)
' "$dir/all.json" || fail "merged JSON"
check_svg "$dir/all.svg" 2
# A result of the schema before windows, as an older filerate wrote it.
python3 - "$dir/rank0.json" "$dir/old.json" <<'EOF'
import json, sys
r = json.load(open(sys.argv[1]))
h = r["hosts"][0]
samples = [{k: v for k, v in s.items() if not k.startswith(("window", "overrun"))}
           for s in r["samples"]]
json.dump({"schema": "filerate-result/1", "host": h["host"], "rank": h["rank"],
           "settings": r["settings"], "environment": h["environment"],
           "warnings": [], "samples": samples, "failures": [], "complete": True},
          open(sys.argv[2], "w"))
EOF
run "$fr" merge old.json rank1.json
expect_rc 0
grep -q 'old.json holds no phase windows' "$err" ||
  fail "no note on the result without windows: $(cat "$err")"
grep -Eq '^\(total\) +filerate-4096 +write +2 .* - +- +([0-9.]+%|-)$' "$out" ||
  fail "totals with an overlap of a result without windows: $(cat "$out")"
rm "$dir/old.json"
run "$fr" merge rank0.json rank3.json rank1.json
expect_rc 1
grep -q 'rank3.json differs from rank0.json in seconds: 2, not 1' "$err" ||
  fail "does not say which differs: $(cat "$err")"
echo '{"schema": "something-else/9"}' >"$dir/other.json"
run "$fr" merge rank0.json other.json
expect_rc 1
grep -qx 'filerate: other.json: schema: not filerate-result/1, filerate-result/2, filerate-result/3 or filerate-result/4: "something-else/9"' "$err" ||
  fail "$(cat "$err")"

begin "bad usage exits 2 with a message"
for args in "run --seconds 0" "run --programs 512" "run --runs x" "bogus" "" \
  "run /nonexistent/dir" "merge"; do
  # shellcheck disable=SC2086 # the words are the arguments
  run "$fr" $args
  expect_rc 2
  [ -s "$err" ] || fail "no message for '$args'"
done
expect_left

finish
