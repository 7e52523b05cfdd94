#!/bin/bash
# filerate merge against real results: a merged result read back as the
# hosts it holds and never counted twice, the files written before the
# table, incomplete inputs named and carried, inputs checked field by
# field, the hosts' own settings and environments kept, and results of the
# older schema still read.
# shellcheck source=tests/lib.sh
. "$(dirname "$0")/lib.sh"
need strace
need python3

companion_bin
host=$(hostname | tr -c 'A-Za-z0-9._\n-' '_')

# The results of four ranks (the last with two copies in another
# directory) and of one whose copy failed, made once for every case.
fixtures=$work/fixtures
mkdir "$fixtures" "$fixtures/elsewhere"
for rank in 0 1 2; do
  (cd "$fixtures" && SLURM_PROCID=$rank "${SKIP[@]}" "$fr" run -q --seconds 1 \
    --runs 1 --programs 4096 --json 'r{rank}.json' .) >/dev/null 2>&1 &
done
(cd "$fixtures" && SLURM_PROCID=4 "${SKIP[@]}" "$fr" run -q --seconds 1 --runs 1 \
  --copies 2 --programs 4096 --json 'r{rank}.json' elsewhere) >/dev/null 2>&1 &
(cd "$fixtures" && SLURM_PROCID=3 strace -f -qq --seccomp-bpf -o /dev/null \
  -e trace=clock_nanosleep,sync,write -e inject=clock_nanosleep,sync:retval=0 \
  -e inject=write:error=ENOSPC:when=100 "$fr" run -q --seconds 1 --runs 1 \
  --programs 4096 --json 'failed-{rank}.json' .) >/dev/null 2>&1 &
wait
mv "$fixtures/failed-3.json" "$fixtures/failed.json"
for f in r0 r1 r2 r4 failed; do
  [ -s "$fixtures/$f.json" ] || { echo "no fixture $f.json" >&2; exit 1; }
done

# fixture NAME...: copies the fixtures into the case's directory.
fixture() {
  local f
  for f in "$@"; do cp "$fixtures/$f.json" "$dir/"; done
}

# edit FILE STATEMENTS: the Python STATEMENTS change the result r in FILE.
edit() {
  python3 -c "import json, sys; r = json.load(open(sys.argv[1])); $2
json.dump(r, open(sys.argv[1], 'w'))" "$dir/$1"
}

# json_check FILE STATEMENTS [ARG...]: the Python STATEMENTS hold for the
# result r in FILE; the ARGs follow it in sys.argv.
json_check() {
  python3 -c "import json, sys; r = json.load(open(sys.argv[1])); $2" "$1" "${@:3}" \
    2>"$work/py" || fail "$1: $(tail -n 3 "$work/py")"
}

# The total aggregate of each phase in a merged result, as "write=N read=N".
aggregates() {
  python3 -c 'import json, sys
print(" ".join("%s=%s" % (t["phase"], t["aggregate"]) for t in json.load(open(sys.argv[1]))["totals"]))' "$1"
}

begin "merge: a merged result is read back as its hosts, and nothing counts twice"
fixture r0 r1 r2
run "$fr" merge r0.json r1.json --json all.json
expect_rc 0
run "$fr" merge r0.json r1.json r2.json --json three.json
expect_rc 0
run "$fr" merge all.json r2.json --json again.json
expect_rc 0
[ "$(aggregates "$dir/again.json")" = "$(aggregates "$dir/three.json")" ] ||
  fail "a merge of a merge differs: $(aggregates "$dir/again.json") vs $(aggregates "$dir/three.json")"
json_check "$dir/again.json" 'assert [(h["host"], h["rank"]) for h in r["hosts"]] == [(sys.argv[2], 0), (sys.argv[2], 1), (sys.argv[2], 2)], r["hosts"]' "$host"
run "$fr" merge r0.json r1.json all.json --json twice.json
expect_rc 1
expect_err_lines "filerate: r0.json and all.json both hold host $host rank 0" \
  "filerate: r1.json and all.json both hold host $host rank 1"
run "$fr" merge r0.json r0.json
expect_rc 1
expect_err "filerate: r0.json and r0.json both hold host $host rank 0"
expect_left r0.json r1.json r2.json all.json three.json again.json

begin "merge: the files are written before the table, a closed reader is a failure"
fixture r0 r1
# The table's reader is gone before the merge starts.
CASE=$dir python3 - "$fr" merge r0.json r1.json --json all.json --csv all.csv \
  >"$out" 2>"$err" <<'EOF'
import os, subprocess, sys
read, write = os.pipe()
os.close(read)
p = subprocess.run(sys.argv[1:], stdout=write, stderr=subprocess.PIPE, cwd=os.environ["CASE"])
sys.stderr.buffer.write(p.stderr)
sys.exit(p.returncode if p.returncode >= 0 else 128 - p.returncode)
EOF
rc=$?
expect_rc 1
expect_err "filerate: standard output: Broken pipe"
json_check "$dir/all.json" 'assert len(r["hosts"]) == 2'
[ "$(wc -l <"$dir/all.csv")" -eq 5 ] || fail "CSV: $(cat "$dir/all.csv")"

begin "merge: an incomplete input is named and carried, and fails the merge unless accepted"
fixture r0 r1 failed
edit r1.json 'r["hosts"][0]["complete"] = False; r["complete"] = False'
run "$fr" merge r0.json r1.json failed.json --json m.json --svg m.svg
expect_rc 1
grep -qx "incomplete: r1.json: host $host rank 1: stopped before its last run" "$out" ||
  fail "the stopped input is not named: $(cat "$out")"
grep -qx "incomplete: failed.json: host $host rank 3: filerate-4096 (run 1, copy 1): write: No space left on device" \
  "$out" || fail "the failed input is not named: $(cat "$out")"
expect_err "filerate: 2 of 3 inputs incomplete (--accept-incomplete accepts them)"
json_check "$dir/m.json" '
assert not r["complete"]
assert [h["complete"] for h in r["hosts"]] == [True, False, False], r["hosts"]
assert [len(h["failures"]) for h in r["hosts"]] == [0, 0, 1], r["hosts"]
assert r["hosts"][2]["failures"][0]["message"] == "write: No space left on device"'
# The title, which goes on over lines when long, ends so.
grep -q '<text[^>]*font-size="16"[^>]*>[^<]*(incomplete)</text>' "$dir/m.svg" ||
  fail "the chart's title does not say so"
grep -q '<text[^>]*>Incomplete: a run of a host failed or was stopped ' "$dir/m.svg" ||
  fail "the chart's footnotes do not say so"
run "$fr" merge r0.json r1.json failed.json --accept-incomplete --json m.json
expect_rc 0
grep -q '^incomplete: failed.json' "$out" || fail "accepted, but not named: $(cat "$out")"
run "$fr" merge r0.json failed.json
expect_rc 1
expect_err "filerate: 1 of 2 inputs incomplete (--accept-incomplete accepts it)"
run "$fr" merge failed.json
expect_rc 1
expect_err "filerate: 1 of 1 input incomplete (--accept-incomplete accepts it)"

begin "merge and compare: a bad input is refused by file and field, and nothing is written"
fixture r0
while IFS='|' read -r change message; do
  cp "$dir/r0.json" "$dir/bad.json"
  edit bad.json "$change"
  for command in merge compare; do
    run "$fr" $command r0.json bad.json --json m.json --csv m.csv
    expect_rc 1
    expect_err "filerate: bad.json: $message"
  done
done <<'EOF'
r["samples"][0]["phase"] = "copy"|samples[0].phase: not a phase of filerate-4096: "copy"
r["samples"][0]["host"] = "\x1b[2J"|samples[0].host: not a host name: "\x1b[2J"
r["rounds"][0]["started"] = 2|rounds[0].started: not the copies of its host: 2
r["samples"][1]["kbytes_per_sec"] = -5|samples[1].kbytes_per_sec: not a rate: -5
r["samples"][0]["kbytes_per_sec"] = 1e300|samples[0].kbytes_per_sec: not a rate: 1e+300
r["samples"][0]["program"] = "filerate-512"|samples[0].program: not a program: "filerate-512"
r["samples"][0]["rank"] = 2**40|samples[0].rank: not a rank (0 to 1073741823): 1099511627776
r["samples"][0]["host"] = "elsewhere"|samples[0]: host elsewhere rank 0 is not among the result's hosts
r["hosts"][0]["settings"] = 5|hosts[0].settings: not an object: 5
del r["hosts"][0]["environment"]|hosts[0].environment: missing
del r["hosts"]|hosts: missing
r["samples"].append(dict(r["samples"][0]))|samples[2]: repeated
EOF
# An output that is an input, by whatever name, would replace it.
cp "$dir/bad.json" "$dir/kept.json"
ln -s bad.json "$dir/link.json"
for command in merge compare; do
  run "$fr" $command r0.json bad.json --json m.json --csv ./link.json
  expect_rc 2
  expect_err "filerate: --csv ./link.json is the input bad.json"
  cmp -s "$dir/bad.json" "$dir/kept.json" || fail "$command replaced its input"
done
rm "$dir/kept.json" "$dir/link.json"
echo '{"schema": "filerate-result/2", "samples": [' >"$dir/bad.json"
run "$fr" merge bad.json
expect_rc 1
grep -q '^filerate: bad.json: not JSON: ' "$err" || fail "$(cat "$err")"
run "$fr" merge r0.json --json - --csv -
expect_rc 2
expect_err "filerate: --json and --csv both name the standard output"
expect_left r0.json bad.json

# as_host NAME DIR RUNS: a result NAME.json of RUNS runs in DIR, made on a
# host called NAME (a UTS namespace of its own).
as_host() {
  # shellcheck disable=SC2016 # expanded by that shell
  (cd "$dir" && exec unshare -u sh -c 'hostname "$1" && shift && exec "$@"' sh "$1" \
    "${SKIP[@]}" "$fr" run -q --seconds 1 --runs "$3" --programs 4096 \
    --json "$1.json" "$2") >/dev/null 2>&1
}

begin "merge: hosts that ran different numbers of runs are said so, not failures"
if ! unshare -u true 2>/dev/null; then
  skip "unshare cannot make a UTS namespace here"
else
  mkdir "$dir/a" "$dir/b"
  as_host a "$dir/a" 2 & as_host b "$dir/b" 3
  wait
  run "$fr" merge a.json b.json --svg m.svg --json m.json
  expect_rc 0
  grep -qx '~ filerate-4096: host b ran 3 runs, host a 2: the totals take only the 2 runs that every host ran (runs 1 and 2)' "$out" ||
    fail "no note of the runs: $(cat "$out")"
  grep -qx '\* not every host ran every run: the total is over the runs that every host ran (- where there is none)' "$out" ||
    fail "no legend of the runs: $(cat "$out")"
  grep -q 'a copy failed' "$out" "$dir/m.svg" && fail "a failure said where none was: $(cat "$out")"
  grep -q '>\*: not every host ran every run: the total is over the runs that every host ran<' "$dir/m.svg" ||
    fail "the chart does not say why: $(grep -o '<text[^>]*>[^<]*</text>' "$dir/m.svg")"
  json_check "$dir/m.json" 'assert [t["complete_runs"] for t in r["totals"]] == [2, 2], r["totals"]'
fi

# Rates planted: host a at 100000 KiB/s every run, host b at three times
# that, within 1 %.  The total is steady, whatever the hosts' difference.
begin "merge: a total of steady hosts of different rates is steady in table and chart"
if ! unshare -u true 2>/dev/null; then
  skip "unshare cannot make a UTS namespace here"
else
  mkdir "$dir/a" "$dir/b"
  as_host a "$dir/a" 3 & as_host b "$dir/b" 3
  wait
  edit a.json '[s.update(kbytes_per_sec=100000 + 1000 * (s["run"] % 2)) for s in r["samples"]]'
  edit b.json '[s.update(kbytes_per_sec=300000 - 1000 * (s["run"] % 2)) for s in r["samples"]]'
  run "$fr" merge a.json b.json --svg m.svg --json m.json
  expect_rc 0
  [ "$(grep -cE '^\(total\) +filerate-4096 +(write|read) +2 +3 +.* 400000 .* 0\.0%$' "$out")" -eq 2 ] ||
    fail "the totals: $(cat "$out")"
  grep -q '!' "$out" && fail "marked unsteady: $(cat "$out")"
  grep -q 'class="unsteady"' "$dir/m.svg" && fail "hatched in the chart"
  grep -q 'spread more than' "$dir/m.svg" && fail "the chart speaks of a spread"
  json_check "$dir/m.json" 'assert not any(t["unsteady"] for t in r["totals"]), r["totals"]'
fi

begin "merge: each host keeps its settings and environment; the common ones are named"
fixture r0 r4
run "$fr" merge r0.json r4.json --json m.json
expect_rc 0
json_check "$dir/m.json" '
assert r["differing_settings"] == ["copies", "directories", "directory"], r["differing_settings"]
assert set(r["settings"]) == {"interval_ms", "programs", "runs", "seconds"}, r["settings"]
assert [h["settings"]["copies"] for h in r["hosts"]] == [1, 2], r["hosts"]
dirs = [h["environment"]["filesystem"]["directory"] for h in r["hosts"]]
assert dirs[0] != dirs[1] and dirs[1].endswith("/elsewhere"), dirs'
# Each host's one DIR, whatever its path: one section with both paths,
# one total of all three copies.
[ "$(grep -c '^in ' "$out")" -eq 1 ] || fail "not one section: $(cat "$out")"
grep -A7 -x "in $fixtures, $fixtures/elsewhere (each host's DIR at the same place in its list):" "$out" |
  grep -Eq '^\(total\) +filerate-4096 +write +3 +1 ' || fail "totals: $(cat "$out")"
json_check "$dir/m.json" '
assert [t["directories"] for t in r["totals"]] == [[sys.argv[2], sys.argv[2] + "/elsewhere"]] * 2, r["totals"]
assert [t["copies"] for t in r["totals"]] == [3, 3], r["totals"]' "$fixtures"
# A host of two DIRs beside one of one: no total can line them up.
edit r4.json 'h = r["hosts"][0]; h["settings"]["directories"].append("/other")'
run "$fr" merge r0.json r4.json
expect_rc 1
expect_err "filerate: r4.json: host $host rank 4 ran in 2 directories, r0.json host $host rank 0 in 1: no total can sum them"

begin "merge: hosts that listed their programs in another order ran the same programs"
fixture r0 r1
edit r0.json 'r["settings"]["programs"] = r["hosts"][0]["settings"]["programs"] = ["filerate-256", "filerate-4096"]'
edit r1.json 'r["settings"]["programs"] = r["hosts"][0]["settings"]["programs"] = ["filerate-4096", "filerate-256"]'
run "$fr" merge r0.json r1.json --json m.json
expect_rc 0
json_check "$dir/m.json" '
assert len(r["hosts"]) == 2, r["hosts"]
assert "programs" not in r["differing_settings"], r["differing_settings"]
assert r["settings"]["programs"] == ["filerate-256", "filerate-4096"], r["settings"]'
edit r1.json 'r["settings"]["programs"] = r["hosts"][0]["settings"]["programs"] = ["filerate-4096"]'
run "$fr" merge r0.json r1.json
expect_rc 1
expect_err 'filerate: r1.json differs from r0.json in programs: ["filerate-4096"], not ["filerate-256","filerate-4096"]'

begin "merge and compare: a stop signal while reading removes the temporaries and kills"
fixture r0
# One sample of r0 as a line of text, to be sent many times.
sample=$(python3 -c 'import json, sys; print(json.dumps(json.load(open(sys.argv[1]))["samples"][0]))' "$dir/r0.json")
for command in merge compare; do
  for sig in INT TERM; do
    rm -f "$dir/in.json"
    mkfifo "$dir/in.json"
    # Started with SIGINT at its default, as from a terminal (a background
    # job of a script would have it ignored).
    (cd "$dir" && exec python3 -c 'import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL); os.execv(sys.argv[1], sys.argv[1:])' \
      "$fr" "$command" r0.json in.json --json m.json --csv m.csv --svg m.svg) >"$out" 2>"$err" &
    pid=$!
    # Open for writing once the command opens it to read, when its outputs'
    # temporary files exist.
    exec 4>"$dir/in.json"
    [ "$(find "$dir" -name '.m.*' | wc -l)" -eq 3 ] || fail "$command: no temporaries: $(ls -A "$dir")"
    printf '{"schema": "filerate-result/2", "samples": [%s' "$sample" >&4
    kill -s "$sig" "$pid"
    # Far more samples than are read between two looks for a signal, and
    # the input left open: the command stops in the middle of it.
    (for _ in $(seq 5000); do printf ',%s\n' "$sample"; done >&4) 2>/dev/null
    wait "$pid"
    rc=$?
    exec 4>&-
    expect_rc $((128 + $(kill -l "$sig")))
    [ ! -s "$err" ] || fail "$command SIG$sig: $(cat "$err")"
    expect_left r0.json in.json
  done
done

# temporaries N: the case's directory holds N temporary outputs.
temporaries() { [ "$(find "$dir" -name '.m.*' | wc -l)" -eq "$1" ]; }
# input_open PID: the process has in.json open.
input_open() {
  local fd
  for fd in /proc/"$1"/fd/*; do
    [[ $(readlink "$fd") == */in.json ]] && return 0
  done
  return 1
}

begin "merge and compare: a stop signal ends a wait for an input at once"
fixture r0
# An input that no one opens for writing blocks the open; one of endless
# white space gives the reader nothing to look at between two reads.
for feed in none blanks; do
  for command in merge compare; do
    rm -f "$dir/in.json"
    mkfifo "$dir/in.json"
    (cd "$dir" && exec "$fr" "$command" r0.json in.json --json m.json --svg m.svg) \
      >"$out" 2>"$err" &
    pid=$!
    writer=
    if [ "$feed" = blanks ]; then
      (yes '' >"$dir/in.json") 2>/dev/null &
      writer=$!
    fi
    wait_for "$command, $feed: its temporaries" temporaries 2
    [ -z "$writer" ] || wait_for "$command, $feed: the input to be open" input_open "$pid"
    kill -s TERM "$pid"
    wait "$pid"
    rc=$?
    [ -z "$writer" ] || { kill "$writer" 2>/dev/null; wait "$writer"; }
    [ "$rc" -eq 143 ] || fail "$command, $feed: exit status $rc, expected 143"
    [ ! -s "$err" ] || fail "$command, $feed: $(cat "$err")"
    expect_left r0.json in.json
  done
done

begin "merge: results of the older schema are read, a merge of them is not"
fixture r0 r1
# r1 as the older schema had it: one host at the top, rates as decimals.
edit r1.json '
h = r["hosts"][0]
r = dict(schema="filerate-result/1", host=h["host"], rank=h["rank"],
         settings=h["settings"], environment=h["environment"],
         warnings=h["warnings"], failures=h["failures"], complete=h["complete"],
         samples=[dict(s, kbytes_per_sec=float(s["kbytes_per_sec"])) for s in r["samples"]],
         results=r["results"])'
run "$fr" merge r0.json r1.json --json m.json
expect_rc 0
json_check "$dir/m.json" '
assert r["schema"] == "filerate-result/4" and len(r["hosts"]) == 2
assert [x["contributed"] for x in r["rounds"]] == [1, 1, 1, 1], r["rounds"]'
grep -Eq '^\(total\) +filerate-4096 +read +2 +1 ' "$out" || fail "totals: $(cat "$out")"
edit r1.json 'r["host"] = "(total)"; r["merged"] = ["a.json", "b.json"]'
run "$fr" merge r0.json r1.json
expect_rc 1
expect_err "filerate: r1.json: merged: a merge of schema filerate-result/1: merge the results it was made from"

finish
