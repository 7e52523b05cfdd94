#!/bin/bash
# Comparisons: a run over several directories, interleaved, and filerate
# compare over planted results of every shape the command writes; the
# charts of every kind rendered to PNG.
# shellcheck source=tests/lib.sh
. "$(dirname "$0")/lib.sh"
need strace
need python3
need rsvg-convert

companion_bin
SCHEMA=$(cd "$(dirname "$0")/.." && pwd)/doc/result.schema.json
COMPARE_SCHEMA=${SCHEMA%/*}/compare.schema.json
# compare_schema FILE: the output of compare is what its schema describes.
compare_schema() {
  if ! python3 -c 'import jsonschema' 2>/dev/null; then
    skip "python3-jsonschema is not installed"
    return
  fi
  python3 - "$COMPARE_SCHEMA" "$1" <<'EOF' || fail "$1 does not match $COMPARE_SCHEMA"
import json, sys, jsonschema
schema = json.load(open(sys.argv[1]))
jsonschema.Draft202012Validator.check_schema(schema)
errors = list(jsonschema.Draft202012Validator(schema).iter_errors(
    json.load(open(sys.argv[2], encoding="utf-8"))))
assert not errors, [e.message for e in errors[:3]]
EOF
}
charts=$work/charts
mkdir "$charts"

# render SVG NAME BARS: SVG renders to PNG and has BARS bars; kept as NAME.
render() {
  rsvg-convert -o "$charts/$2.png" "$1" 2>"$work/rsvg.err" ||
    fail "$1 does not render: $(cat "$work/rsvg.err")"
  [ -s "$charts/$2.png" ] || fail "$1 rendered to nothing"
  python3 - "$1" "$3" <<'EOF' || fail "$1: not a chart with $3 bars"
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
bars = [e for e in root.iter("{http://www.w3.org/2000/svg}rect") if e.get("class") == "bar"]
assert len(bars) == int(sys.argv[2]), len(bars)
assert all(float(b.get("height")) >= 0 for b in bars)
EOF
}

begin "run: two directories, interleaved, compared"
mkdir "$dir/a" "$dir/b"
run "${SKIP[@]}" "$fr" run --quiet --seconds 1 --runs 3 --programs 4096 \
  --json r.json --csv r.csv --svg r.svg "$dir/a" "$dir/b"
expect_rc 0
for d in a b; do
  grep -qx "in $dir/$d:" "$out" || fail "no section for $d: $(cat "$out")"
done
grep -qx "each directory against $dir/a:" "$out" || fail "no comparison: $(cat "$out")"
[ "$(grep -cE "^filerate-4096 +(write|read) +$dir/b +3 .* (too few runs for a significant result)$" "$out")" -eq 2 ] ||
  fail "3 runs against 3 must say so: $(cat "$out")"
python3 - "$dir" <<'EOF' || fail "JSON of the interleaved run"
import json, sys
d = sys.argv[1]
r = json.load(open(d + "/r.json"))
assert r["settings"]["directories"] == [d + "/a", d + "/b"], r["settings"]
assert [f["directory"] for f in r["hosts"][0]["environment"]["filesystems"]] == [d + "/a", d + "/b"]
# The order of the rounds: a b, then b a, then a b.
order = []
for s in r["samples"]:
    key = (s["run"], s["directory"][-1])
    if key not in order: order.append(key)
assert order == [(1, "a"), (1, "b"), (2, "b"), (2, "a"), (3, "a"), (3, "b")], order
assert len(r["comparisons"]) == 4, r["comparisons"]
for c in r["comparisons"]:
    assert c["runs"] == 3 and len(c["totals"]) == 3, c
    assert c["baseline"] == (c["side"] == d + "/a"), c
    if not c["baseline"]:
        assert c["verdict"] == "too few runs" and c["smallest_p"] >= 0.1, c
EOF
for d in a b; do
  [ "$(grep -c ",$dir/$d\$" "$dir/r.csv")" -eq 6 ] || fail "CSV rows of $d: $(cat "$dir/r.csv")"
done
render "$dir/r.svg" run-directories 4
[ -z "$(find "$dir/a" "$dir/b" -mindepth 1)" ] || fail "left behind: $(ls -AR "$dir")"

begin "run: --fail-if-slower judges each directory run by run against the first"
mkdir "$dir/a" "$dir/b"
# Too few runs for a verdict is said before the first round, and cannot
# be judged.
run "${SKIP[@]}" "$fr" run --seconds 1 --runs 2 --programs 4096 --fail-if-slower 5 "$dir/a" "$dir/b"
expect_rc 4
grep -qxF 'filerate: note: 2 runs cannot give a significant result: comparing directories run by run takes at least 6 runs (two-sided p below 0.05), and --fail-if-slower over 2 comparisons takes at least 6 runs (one-sided p below 0.025)' "$err" ||
  fail "no note of the runs: $(cat "$err")"
grep -qxF "filerate: too few runs for a significant result in filerate-4096 write of $dir/b, filerate-4096 read of $dir/b (it needs a one-sided p below 0.025): --fail-if-slower cannot judge a slowdown there" "$err" ||
  fail "$(cat "$err")"
run "$fr" run --seconds 1 --fail-if-slower 5 "$dir/a"
expect_rc 2
expect_err 'filerate: run: --fail-if-slower judges each DIR against the first: give two or more'
# Enough runs for the table but not for the gate over 2 x 2 comparisons
# (one-sided p below 0.0125 takes 7): said so, not that no result can be
# significant.  Stopped once the note is out.
mkdir "$dir/c"
"$fr" run --seconds 1 --runs 6 --programs 4096 --fail-if-slower 0 "$dir/a" "$dir/b" "$dir/c" \
  >/dev/null 2>"$dir/note.err" &
pid=$!
started() { grep -q ' x 6 runs x ' "$dir/note.err"; }
wait_for "the run to start" started
kill -TERM "$pid"
wait "$pid"
grep -qxF 'filerate: note: 6 runs cannot give --fail-if-slower a verdict: over 4 comparisons it takes at least 7 runs (one-sided p below 0.0125)' "$dir/note.err" ||
  fail "the note of the runs: $(cat "$dir/note.err")"
rmdir "$dir/c"
# The copies in b write slowly (each write held 100 us, as by a slow
# device); the pauses are skipped.  Without --runs, as many runs as a
# verdict needs: 6 for the two comparisons.
mkdir "$bin/real"
mv "$bin/filerate-4096" "$bin/real/"
cat >"$bin/filerate-4096" <<EOF
#!/bin/bash
# Only b's writes are traced: traced, a's would be slowed too, on a busy
# machine at times down to b's rates, and a pair of equal rates counts
# for neither side.
trace=clock_nanosleep,sync slow=()
case \${2-} in */b/*) trace=\$trace,write slow=(-e inject=write:delay_exit=100) ;; esac
exec strace -f -qq --seccomp-bpf -o /dev/null -e trace=\$trace \
  -e inject=clock_nanosleep,sync:retval=0 "\${slow[@]}" "$bin/real/filerate-4096" "\$@"
EOF
chmod 755 "$bin/filerate-4096"
run "$fr" run --seconds 1 --programs 4096 --fail-if-slower 5 --json g.json "$dir/a" "$dir/b"
mv "$bin/real/filerate-4096" "$bin/"
rmdir "$bin/real"
expect_rc 3
grep -qE "^filerate-4096 +write +$dir/b +6 +6 .* -[0-9.]+ % .* 0\.031$" "$out" || fail "the paired row: $(cat "$out")"
grep -qx 'p: two-sided Wilcoxon signed-rank test of each run against the same run of the first, over the pairs of runs complete in both;' "$out" ||
  fail "no legend of the paired test: $(cat "$out")"
grep -qE "^filerate: $dir/b is slower than $dir/a in filerate-4096 write by [0-9.]+ % \(p 0\.031, one-sided, Holm-adjusted over 2 comparisons\), more than 5 %$" "$err" ||
  fail "no gate line: $(cat "$err")"
python3 - "$dir/g.json" <<'EOF' || fail "the comparisons in the result"
import json, sys
r = json.load(open(sys.argv[1]))
assert r["settings"]["runs"] == 6, r["settings"]
w = [c for c in r["comparisons"] if not c["baseline"] and c["phase"] == "write"][0]
assert w["pairs"] == 6 and w["verdict"] == "slower" and w["change_percent"] < -5, w
EOF
[ -z "$(find "$dir/a" "$dir/b" -mindepth 1)" ] || fail "left behind: $(ls -AR "$dir")"

begin "run: a directory given twice is refused"
run "$fr" run --runs 1 "$dir" "$dir/."
expect_rc 2
grep -q "is given twice" "$err" || fail "$(cat "$err")"

begin "run: a failing copy names its directory"
mkdir "$dir/a" "$dir/b"
run strace -f -qq --seccomp-bpf -o /dev/null -e "trace=clock_nanosleep,sync,write" \
  -e "inject=clock_nanosleep,sync:retval=0" -e "inject=write:error=ENOSPC:when=100" \
  "$fr" run --seconds 1 --runs 2 --programs 4096 --svg none.svg "$dir/a" "$dir/b"
expect_rc 1
grep -qx "filerate: filerate-4096 (run 1, copy 1 in $dir/a): write: No space left on device" "$err" ||
  fail "$(cat "$err")"
render "$dir/none.svg" run-no-data 0
# Each phase says why it has no bar: no run of it was complete in a, and b
# never ran.
bars=$(chart_bars "$dir/none.svg")
for bar in "write||$dir/a|no complete run" "write||$dir/b|no data" "read||$dir/a|no complete run"; do
  grep -qxF "filerate-4096|$bar|||" <<<"$bars" || fail "no bar '$bar' in: $bars"
done

begin "run and merge: the rates of the one DIR that gave any come under its heading"
if can_mount; then
  mkdir "$dir/a"
  tmpfs_dir 64k
  run "${QUICK[@]}" "$fr" run --seconds 1 --runs 1 --programs 4096 --no-space-check \
    --json r.json a mnt
  expect_rc 1
  grep -qx "in $dir/a:" "$out" || fail "no heading: $(cat "$out")"
  run "$fr" merge --accept-incomplete r.json
  expect_rc 0
  grep -qx "in $dir/a:" "$out" ||
    fail "no heading in the merge: $(cat "$out")"
  umount "$dir/mnt"
else
  skip "mounting a tmpfs needs root outside a confined container"
fi

begin "run and merge: the charts of copies and of hosts"
run "${SKIP[@]}" "$fr" run --quiet --seconds 1 --runs 2 --copies 2 --programs 256 \
  --json c.json --svg c.svg .
expect_rc 0
render "$dir/c.svg" run-copies 6
grep -q 'all copies together' "$dir/c.svg" || fail "no aggregate in the chart"
SLURM_PROCID=1 run "${SKIP[@]}" "$fr" run --quiet --seconds 1 --runs 2 --programs 256 \
  --json 'd-{rank}.json' .
run "$fr" merge c.json d-1.json --svg m.svg
expect_rc 0
render "$dir/m.svg" merge 3
grep -q 'total of all hosts' "$dir/m.svg" || fail "the merge chart does not show totals"
grep -q '2 ranks on host' "$dir/m.svg" || fail "ranks counted as hosts: $(grep -o 'host[^;]*;' "$dir/m.svg" | head -1)"

# Planted results: every shape compare reads, with rates chosen so that the
# verdicts are known.  Each run of the first schema; merged and v2 ones
# are built from the same totals per run.
plant() {
  python3 - "$dir" <<'EOF'
import json, sys
d = sys.argv[1]
def env(kernel="6.1.0", fs="tmpfs", directories=("/m",)):
    return {"filesystems": [{"type": fs, "directory": x} for x in directories],
            "kernel": {"system": "Linux", "release": kernel}, "date": "2026-01-02T03:04:05Z"}
def samples(rates, program="filerate-4096", host="h", rank=0, copies=1, directory=None,
            part=0, parts=1):
    """Each run's total split over the copies of every part (rank)."""
    out = []
    for phase, values in rates.items():
        for run, v in enumerate(values, 1):
            for copy in range(1, copies + 1):
                k, n = part * copies + copy - 1, parts * copies
                s = {"host": host, "rank": rank, "program": program, "phase": phase,
                     "run": run, "copy": copy, "kbytes_per_sec": v // n + (v % n if k == 0 else 0)}
                if directory: s["directory"] = directory
                out.append(s)
    return out
def rounds_of(samples, copies):
    names = ("host", "rank", "program", "phase", "run", "directory")
    count = {}
    for s in samples:
        key = tuple(s[k] for k in names)
        count[key] = count.get(key, 0) + 1
    return [dict(zip(names, k), started=copies, contributed=n) for k, n in count.items()]
def v1(rates, seconds=10, kernel="6.1.0", fs="tmpfs", programs=("filerate-4096",),
       host="h", part=0, parts=1):
    return {"schema": "filerate-result/1", "host": host, "rank": 0,
            "settings": {"seconds": seconds, "runs": len(next(iter(rates.values()))),
                         "copies": 1, "programs": list(programs), "directory": "/m"},
            "environment": env(kernel, fs), "warnings": [], "failures": [], "complete": True,
            "samples": samples(rates, programs[0], host=host, part=part, parts=parts),
            "results": []}
def put(name, doc): json.dump(doc, open(f"{d}/{name}", "w"))
base = [1000, 1002, 1001, 1004, 1003]
put("a.json", v1({"write": base, "read": [2000] * 5}))
put("b.json", v1({"write": [x + 100 for x in base], "read": [2000] * 5}, seconds=5, kernel="6.9.0"))
put("slow.json", v1({"write": [x - 100 for x in base], "read": [2000] * 5}))
put("three.json", v1({"write": base[:3], "read": [2000] * 3}))
put("three-slow.json", v1({"write": [x - 100 for x in base[:3]], "read": [2000] * 3}))
put("other.json", v1({"write": base, "read": base, "copy": base}, programs=("filerate-256",)))
dup = v1({"write": base, "read": [2000] * 5}); dup["samples"].append(dup["samples"][0])
put("dup.json", dup)
# Two hosts, each with its share of a.json's rates, for merge to merge.
for part, host in enumerate(("h1", "h2")):
    put(f"{host}.json", v1({"write": base, "read": [2000] * 5}, host=host, part=part, parts=2))
# The second schema: two ranks of two copies, the same totals again, and in
# run 5 one copy of rank 1 printed no read rate: that run is left out.
def v2(directories):
    settings = {"seconds": 10, "runs": 5, "copies": 2, "programs": ["filerate-4096"],
                "directory": directories[0], "directories": list(directories)}
    every = [s for r in (0, 1) for x in directories for s in
             samples({"write": base, "read": [2000] * 5}, host="n", rank=r, copies=2,
                     directory=x, part=r, parts=2)
             if not (r == 1 and s["phase"] == "read" and s["run"] == 5 and s["copy"] == 2)]
    return {"schema": "filerate-result/2", "complete": False, "settings": settings,
            "hosts": [{"host": "n", "rank": r, "complete": r == 0, "settings": settings,
                       "environment": env(directories=directories), "warnings": [],
                       "failures": []} for r in (0, 1)],
            "samples": every, "rounds": rounds_of(every, 2), "results": [], "totals": []}
put("v2.json", v2(["/m"]))
# As v2.json, and a stop cut run 4 short.
stopped = v2(["/m"])
for x in stopped["rounds"]: x["stopped"] = x["run"] == 4
put("stopped.json", stopped)
put("twodirs.json", v2(["/m", "/n"]))
put("twodirs2.json", v2(["/m", "/n"]))
put("noread.json", v1({"write": base}))
# For the gate: reads that can be judged (distinct rates, no change).
reads = [2000, 2003, 2001, 2004, 2002]
put("aa1.json", v1({"write": base, "read": reads}))
put("aa2.json", v1({"write": [1001, 1003, 1000, 1004, 1002], "read": [2002, 2000, 2004, 2001, 2003]}))
put("aa-slow.json", v1({"write": [x - 100 for x in base], "read": reads}))
# Rates of filerate-4096 at 1 s, in steps of 8000: no arrangement of these
# could be significant (the most extreme gives p = 0.167).
put("q1.json", v1({"write": [56000] * 5, "read": reads}))
put("q2.json", v1({"write": [48000] * 3 + [56000] * 2, "read": reads}))
# 8 runs against 8, U = 13: p = 0.04988, one-sided 0.02494.
ranks = [1, 2, 3, 4, 5, 6, 12, 16]
put("p1.json", v1({"write": [1000 + 10 * r for r in range(1, 17) if r not in ranks],
                   "read": [2000 + r for r in range(8)]}))
put("p2.json", v1({"write": [1000 + 10 * r for r in ranks], "read": [2007 - r for r in range(8)]}))
# Quantised, p = 0.043: the interval ends at no change, which it leaves out.
put("t1.json", v1({"write": [64000] * 3 + [72000] * 3, "read": reads + [2005]}))
put("t2.json", v1({"write": [56000, 64000, 56000, 64000, 64000, 56000], "read": reads + [2005]}))
# A slowdown of 0.01 %, significant: every end of its interval shows as
# -0.0 or +0.0 at one decimal.
put("tiny1.json", v1({"write": [100000 + x for x in range(5)], "read": reads}))
put("tiny2.json", v1({"write": [99990 + x for x in range(5)], "read": reads}))
# A run that wrote nothing (rate 0), the others 2 % slower; and every run.
put("zero.json", v1({"write": [0, 980, 982, 981, 984], "read": reads}))
put("allzero.json", v1({"write": [0] * 5, "read": reads}))
# Results that hold no round at all: stopped in the first phase.
empty = v2(["/m"]); empty["samples"] = []; empty["rounds"] = []
put("empty1.json", empty); put("empty2.json", empty)
# A directory whose name holds a newline and a terminal's escape sequence.
put("ctl.json", v2(["/m\n\x1b[31mred\x7f\x85", "/n"]))
# A host of two copies in /n for three runs, in the second of which a copy
# printed no rate: sums of 1000 and 1400 in the complete runs.
settings = {"seconds": 10, "runs": 3, "copies": 2, "programs": ["filerate-4096"],
            "directory": "/n"}
every = [{"host": "h3", "rank": 0, "program": "filerate-4096", "phase": p, "run": run,
          "copy": c, "kbytes_per_sec": v, "directory": "/n"}
         for p in ("write", "read") for run, v in ((1, 500), (2, 600), (3, 700))
         for c in (1, 2) if (run, c) != (2, 2)]
put("h3.json", {"schema": "filerate-result/2", "complete": False, "settings": settings,
                "hosts": [{"host": "h3", "rank": 0, "complete": False, "settings": settings,
                           "environment": env(fs="ext4", directories=("/n",)),
                           "warnings": [], "failures": []}],
                "samples": every, "rounds": rounds_of(every, 2), "results": [], "totals": []})
EOF
}

# err_is LINE...: standard error is exactly these lines.
err_is() {
  printf '%s\n' "$@" | cmp -s - "$err" || fail "stderr is '$(cat "$err")', expected '$(printf '%s\n' "$@")'"
}

# row INPUT PHASE: the table's row of that input and phase.
row() { grep -E "^filerate-4096 +$2 +$1 " "$out"; }

# h1 ran in /m, h3 in /n, each its one DIR: one total of both, over the
# runs complete on both (1 and 3).
begin "merge: hosts each in a directory of its own have one total, from the complete runs"
plant
run "$fr" merge h1.json h3.json --accept-incomplete --svg m.svg
expect_rc 0
render "$dir/m.svg" merge-directories 2
bars=$(chart_bars "$dir/m.svg")
[ "$bars" = "filerate-4096|write||total of all hosts|1700|1500|1901|*
filerate-4096|read||total of all hosts|2200|2000|2400|*" ] || fail "bars: $bars"
grep -qx 'in /m, /n (each host.s DIR at the same place in its list):' "$out" ||
  fail "no heading with both paths: $(cat "$out")"
# compare takes the merge as one directory too, each host's file system
# its own path's.
run "$fr" merge h1.json h3.json --accept-incomplete --json m.json
run "$fr" compare a.json m.json
expect_rc 0
grep -qx 'filerate: note: the inputs differ in file system: a.json tmpfs, m.json tmpfs+ext4' "$err" ||
  fail "file systems: $(cat "$err")"
row m.json write | grep -qE ' 2 +1700 +1500 +1901 ' || fail "merge of two paths: $(cat "$out" "$err")"
grep -q '>10 s phases, 3 to 5 runs, 1 to 2 copies at once; 2 hosts;' "$dir/m.svg" ||
  fail "subtitle: $(grep -o 'phases[^<]*' "$dir/m.svg")"

begin "compare: inputs of several directories are told apart in the chart"
plant
run "$fr" compare twodirs.json twodirs2.json --svg c.svg
expect_rc 0
bars=$(chart_bars "$dir/c.svg" | grep '|write|')
[ "$bars" = "filerate-4096|write|/m|twodirs.json /m|1002|1000|1004|
filerate-4096|write|/m|twodirs2.json /m|1002|1000|1004|~
filerate-4096|write|/n|twodirs.json /n|1002|1000|1004|
filerate-4096|write|/n|twodirs2.json /n|1002|1000|1004|~" ] || fail "bars: $bars"

begin "compare: a faster write, an equal read, the differing settings named"
plant
run "$fr" compare a.json b.json --json c.json --csv c.csv --svg c.svg
expect_rc 0
row a.json write | grep -qE ' 5 +1002 +1000 +1004 *$' || fail "baseline row: $(row a.json write)"
row b.json write | grep -qE ' 5 +1102 +1100 +1104 +\+10\.0 % +\+9\.[0-9] % to \+10\.[0-9] % +0\.008$' ||
  fail "faster row: $(row b.json write)"
# Five equal rates against five equal rates: no arrangement of them could
# be significant.
row b.json read | grep -qE ' \+0\.0 % +\+0\.0 % to \+0\.0 % +too few distinct rates for a significant result$' ||
  fail "equal row: $(row b.json read)"
grep -qx 'filerate: note: the inputs differ in seconds: a.json 10, b.json 5' "$err" ||
  fail "seconds not named: $(cat "$err")"
grep -qx 'filerate: note: the inputs differ in kernel: a.json 6.1.0, b.json 6.9.0' "$err" ||
  fail "kernel not named: $(cat "$err")"
python3 - "$dir/c.json" <<'EOF' || fail "compare JSON"
import json, sys
c = json.load(open(sys.argv[1]))
assert c["schema"] == "filerate-compare/2", c["schema"]
assert [i["file"] for i in c["inputs"]] == ["a.json", "b.json"]
w = [r for r in c["rows"] if r["phase"] == "write" and not r["baseline"]][0]
assert w["verdict"] == "faster" and w["test"] == "exact", w
assert abs(w["p"] - 2 / 252) < 1e-12 and w["totals"] == [1100, 1102, 1101, 1104, 1103], w
lo, hi = w["interval_percent"]
assert lo <= w["change_percent"] <= hi, w
EOF
compare_schema "$dir/c.json"
grep -qx 'program,phase,side,runs,median_kbytes_per_sec,change_percent,low_percent,high_percent,p,verdict' "$dir/c.csv" ||
  fail "CSV header: $(head -1 "$dir/c.csv")"
grep -qE '^filerate-4096,write,b.json,5,1102,[0-9.]+,[0-9.]+,[0-9.]+,0\.0079[0-9]*,faster$' "$dir/c.csv" ||
  fail "CSV row: $(cat "$dir/c.csv")"
render "$dir/c.svg" compare 4
for note in '>+10.0 %<' '>too few<'; do
  grep -q "$note" "$dir/c.svg" || fail "the chart lacks the change $note"
done

begin "compare: merged and second-schema results are compared by their totals per run"
plant
run "$fr" merge h1.json h2.json --json merged.json
expect_rc 0
run "$fr" compare a.json merged.json v2.json
expect_rc 0
for input in merged.json v2.json; do
  row $input write | grep -qE " 5 +1002 +1000 +1004 +\+0\.0 % .* ~ \(p 1\.000\)$" || fail "$input write: $(row $input write)"
done
row v2.json read | grep -qE ' 4 +2000 ' || fail "the short run is not left out: $(row v2.json read)"
grep -qx 'filerate: note: v2.json: filerate-4096 read: 1 run left out, in which a copy printed no rate' "$err" ||
  fail "no note of the run left out: $(cat "$err")"
grep -qx 'filerate: note: v2.json is incomplete: a run failed or was stopped' "$err" ||
  fail "no note of the incomplete input: $(cat "$err")"
grep -qx 'filerate: note: the inputs differ in hosts: a.json 1, merged.json 2, v2.json 1 (2 ranks)' "$err" ||
  fail "the host counts are not named: $(cat "$err")"
run "$fr" compare a.json merged.json --svg c.svg
for input in 'a.json: host h' 'merged.json: 2 hosts'; do
  grep -q ">$input, " "$dir/c.svg" || fail "subtitle: $(grep -o 'json: [^<]*' "$dir/c.svg")"
done
# A kernel that is not an object is not known, not a failure.
python3 -c 'import json, sys; r = json.load(open(sys.argv[1])); r["environment"]["kernel"] = "6.9.0"
json.dump(r, open(sys.argv[1], "w"))' "$dir/b.json"
run "$fr" compare a.json b.json
expect_rc 0
grep -qx 'filerate: note: the inputs differ in kernel: a.json 6.1.0, b.json ?' "$err" ||
  fail "kernel: $(cat "$err")"
run "$fr" compare v2.json stopped.json
expect_rc 0
grep 'stopped.json: filerate-4096' "$err" >"$dir/notes"
printf 'filerate: note: stopped.json: filerate-4096 %s: 1 run left out, %s\n' \
  write 'cut short by a stop' read 'in which a copy printed no rate' \
  read 'cut short by a stop' | cmp -s - "$dir/notes" || fail "notes of the runs left out: $(cat "$err")"

begin "compare: --fail-if-slower gates on a significant slowdown"
plant
run "$fr" compare a.json slow.json --fail-if-slower 5
expect_rc 3
# Two comparisons judged: the one-sided p of 1 / 252 doubled by Holm.
err_is 'filerate: slow.json is slower than a.json in filerate-4096 write by 10.0 % (p 0.008, one-sided, Holm-adjusted over 2 comparisons), more than 5 %' \
  'filerate: too few distinct rates for a significant result in filerate-4096 read of slow.json (it needs a one-sided p below 0.025): --fail-if-slower cannot judge a slowdown there'
# Not slower by more than PCT where it can judge, which is said since the
# table shows it slower; the reads of equal rates it cannot.
tied='filerate: too few distinct rates for a significant result in filerate-4096 read of slow.json (it needs a one-sided p below 0.025): --fail-if-slower cannot judge a slowdown there'
run "$fr" compare a.json slow.json --fail-if-slower 20
expect_rc 4
err_is 'filerate: slow.json is slower than a.json in filerate-4096 write by 10.0 %, but not by more than 20 %' "$tied"
run "$fr" compare a.json b.json --fail-if-slower 0
expect_rc 4
grep -qxF "${tied/slow.json/b.json}" "$err" || fail "$(cat "$err")"
# Too few runs cannot be judged, as no complete run cannot.
run "$fr" compare three.json three-slow.json --fail-if-slower 5
expect_rc 4
row three-slow.json write | grep -q 'too few runs for a significant result$' ||
  fail "$(row three-slow.json write)"
expect_err 'filerate: too few runs for a significant result in filerate-4096 write of three-slow.json, filerate-4096 read of three-slow.json (it needs a one-sided p below 0.025): --fail-if-slower cannot judge a slowdown there'
run "$fr" compare three.json three-slow.json
expect_rc 0

begin "compare: the gate tests one-sided, corrected over every phase, and says why"
plant
over='one-sided, Holm-adjusted over 2 comparisons'
never=': --fail-if-slower cannot judge a slowdown'
# FILES|PCT|STATUS|STDERR, its lines split by ';'.  The reads of each pair
# can be judged and do not differ.
while IFS='|' read -r files pct status lines; do
  # shellcheck disable=SC2086 # the words are the files
  run "$fr" compare $files --fail-if-slower "$pct"
  expect_rc "$status"
  IFS=';' read -ra want <<<"$lines"
  err_is "${want[@]}"
done <<CASES
aa1.json aa2.json|0|0|filerate: no phase is slower than aa1.json by more than 0 % with p below 0.05 ($over)
aa1.json aa-slow.json|5|3|filerate: aa-slow.json is slower than aa1.json in filerate-4096 write by 10.0 % (p 0.008, $over), more than 5 %
aa1.json aa-slow.json|12.5|0|filerate: aa-slow.json is slower than aa1.json in filerate-4096 write by 10.0 %, but not by more than 12.5 %;filerate: no phase is slower than aa1.json by more than 12.5 % with p below 0.05 ($over)
q1.json q2.json|0|4|filerate: too few distinct rates for a significant result in filerate-4096 write of q2.json (it needs a one-sided p below 0.025)$never there
p1.json p2.json|0|3|filerate: p2.json is slower than p1.json in filerate-4096 write by 5.4 % (p 0.0499, $over), more than 0 %
aa1.json zero.json|50|0|filerate: zero.json is slower than aa1.json in filerate-4096 write by 2.1 %, but not by more than 50 %;filerate: no phase is slower than aa1.json by more than 50 % with p below 0.05 ($over)
aa1.json allzero.json|50|3|filerate: allzero.json is slower than aa1.json in filerate-4096 write by 100.0 % (p 0.008, $over), more than 50 %
tiny1.json tiny2.json|0.001|3|filerate: tiny2.json is slower than tiny1.json in filerate-4096 write by 0.01 % (p 0.008, $over), more than 0.001 %
empty1.json empty2.json|0|4|filerate: note: empty1.json is incomplete: a run failed or was stopped;filerate: note: empty2.json is incomplete: a run failed or was stopped;filerate: no round of any phase to test$never
aa1.json aa2.json aa-slow.json|5|3|filerate: aa-slow.json is slower than aa1.json in filerate-4096 write by 10.0 % (p 0.016, one-sided, Holm-adjusted over 4 comparisons), more than 5 %
aa1.json three.json aa2.json|5|4|filerate: too few runs for a significant result in filerate-4096 write of three.json, filerate-4096 read of three.json (it needs a one-sided p below 0.0125)$never there
CASES
# What the table shows beside it: the two-sided p, with the digits that
# keep it on its side of 0.05, and an interval that agrees with it.
run "$fr" compare q1.json q2.json
expect_rc 0
row q2.json write | grep -qE ' -14\.3 % .* too few distinct rates for a significant result$' || fail "$(row q2.json write)"
# Below no change throughout: the high end is marked, the low end, on
# the far side, is not.
run "$fr" compare tiny1.json tiny2.json
row tiny2.json write | grep -qE ' -0\.0 % +-0\.0 % to <\+0\.0 % +0\.008$' || fail "$(row tiny2.json write)"
run "$fr" compare p1.json p2.json --json c.json
row p2.json write | grep -qE ' -5\.4 % +-8\.2 % to -0\.9 % +0\.0499$' || fail "$(row p2.json write)"
row p2.json read | grep -qE ' ~ \(p 1\.000\)$' || fail "$(row p2.json read)"
python3 - "$dir/c.json" <<'EOF' || fail "compare JSON"
import json, sys
w = [r for r in json.load(open(sys.argv[1]))["rows"] if r["side"] == "p2.json" and r["phase"] == "write"][0]
# 2 P(U <= 13) for 8 runs against 8.
assert w["verdict"] == "slower" and abs(w["p"] - 642 / 12870) < 1e-12, w
assert w["interval_percent"][1] < 0, w
EOF
run "$fr" compare t1.json t2.json --fail-if-slower 0
expect_rc 3
row t2.json write | grep -qE ' -11\.8 % +-22\.2 % to <\+0\.0 % +0\.043$' || fail "$(row t2.json write)"
grep -qx '<+0.0 % or >+0.0 %: the interval ends just short of no change, which it leaves out' "$out" ||
  fail "no legend of the open end: $(cat "$out")"
err_is 'filerate: t2.json is slower than t1.json in filerate-4096 write by 11.8 % (p 0.043, one-sided, Holm-adjusted over 2 comparisons), more than 0 %'
run "$fr" compare aa1.json zero.json allzero.json
row zero.json write | grep -qE ' 5 +981 +0 +984 +-2\.1 % +-100\.0 % to -1\.8 % +0\.008$' || fail "$(row zero.json write)"
row allzero.json write | grep -qE ' 5 +0 +0 +0 +-100\.0 % +-100\.0 % to -100\.0 % +0\.008$' || fail "$(row allzero.json write)"
run "$fr" compare empty1.json empty2.json --json c.json
expect_rc 0
compare_schema "$dir/c.json"

begin "compare: --fail-if-slower cannot judge a phase without a complete run"
plant
run "$fr" compare a.json noread.json --fail-if-slower 5 --json c.json --csv c.csv
expect_rc 4
expect_err_lines "filerate: note: noread.json: filerate-4096 read: 5 runs left out, in which a copy printed no rate" \
  "filerate: no complete run to test in filerate-4096 read of noread.json: --fail-if-slower cannot judge a slowdown there"
row noread.json read | grep -qE ' 0 +- +- +- +no runs$' || fail "$(row noread.json read)"
python3 - "$dir/c.json" <<'EOF' || fail "compare JSON"
import json, sys
rows = json.load(open(sys.argv[1]))["rows"]
assert [r.get("verdict") for r in rows if r["side"] == "noread.json"] == ["same", "no runs"], rows
none = [r for r in rows if r.get("verdict") == "no runs"][0]
tested = ("ratio", "change_percent", "interval_level", "u", "p", "smallest_p", "test")
assert all(none[k] is None for k in tested) and none["interval_percent"] == [None, None], none
EOF
compare_schema "$dir/c.json"
grep -qx 'filerate-4096,read,noread.json,0,,,,,,no runs' "$dir/c.csv" || fail "CSV: $(cat "$dir/c.csv")"
# The baseline without a complete run is the one named.
run "$fr" compare noread.json a.json --fail-if-slower 5
expect_rc 4
grep -qx "filerate: no complete run to test in filerate-4096 read of noread.json: --fail-if-slower cannot judge a slowdown there" "$err" ||
  fail "$(cat "$err")"
row a.json read | grep -qE ' 5 +2000 +2000 +2000 +no runs$' || fail "$(row a.json read)"
# The chart marks the input that is incomplete and gives the runs compared.
python3 -c 'import json, sys; r = json.load(open(sys.argv[1])); r["complete"] = False
json.dump(r, open(sys.argv[1], "w"))' "$dir/noread.json"
run "$fr" compare a.json noread.json --svg n.svg
expect_rc 0
svg_text=$(python3 -c 'import sys, xml.etree.ElementTree as ET
print(" ".join(t.text or "" for t in ET.parse(sys.argv[1]).getroot().iter("{http://www.w3.org/2000/svg}text")))' "$dir/n.svg")
for words in 'noread.json (incomplete) against a.json' '(5 runs compared)' '(0 to 5 runs compared)'; do
  [[ $svg_text == *"$words"* ]] || fail "the chart does not say $words: $svg_text"
done
run "$fr" compare a.json b.json --fail-if-slower 2.5
expect_rc 4

begin "compare and merge: control characters and bytes not UTF-8 reach no output raw"
plant
mv "$dir/ctl.json" "$dir/"$'\xff'"ctl.json"
# The bytes that a terminal would take for controls (C0, DEL, C1 as UTF-8
# or alone) or that are not UTF-8.
raw=$'[\x01-\x09\x0b-\x1f\x7f-\xff]'
run "$fr" compare twodirs.json $'\xff'ctl.json --json c.json --svg c.svg
expect_rc 0
! LC_ALL=C grep -q "$raw" "$out" "$err" || fail "raw controls in: $(od -c "$out" "$err" | head)"
grep -qF '\xffctl.json /m\x0a\x1b[31mred\x7f\xc2\x85 ' "$out" || fail "$(cat "$out")"
python3 - "$dir/c.json" <<'EOF' || fail "compare JSON"
import json, sys
c = json.load(open(sys.argv[1], encoding="utf-8"))
assert c["inputs"][1]["file"] == "\\xffctl.json", c["inputs"][1]["file"]
assert c["inputs"][1]["directories"] == ["/m\n\x1b[31mred\x7f\x85", "/n"], c["inputs"][1]
EOF
compare_schema "$dir/c.json"
render "$dir/c.svg" compare-control 8
grep -qF '\xffctl.json /m\x0a\x1b[31mred\x7f\xc2\x85' "$dir/c.svg" || fail "the name is not shown: $(grep -o 'ctl[^<]*' "$dir/c.svg")"
run "$fr" merge $'\xff'ctl.json --accept-incomplete --json m.json --svg m.svg
expect_rc 0
! LC_ALL=C grep -q "$raw" "$out" "$err" || fail "raw controls in: $(od -c "$out" "$err" | head)"
grep -qxF 'in /m\x0a\x1b[31mred\x7f\xc2\x85:' "$out" || fail "$(cat "$out")"
render "$dir/m.svg" merge-control 4
python3 - "$SCHEMA" "$dir/m.json" <<'EOF' || fail "the merged result does not match the schema"
import json, sys, jsonschema
errors = list(jsonschema.Draft202012Validator(json.load(open(sys.argv[1]))).iter_errors(
    json.load(open(sys.argv[2], encoding="utf-8"))))
assert not errors, [e.message for e in errors[:3]]
EOF
# A run's comparison of its directories names the first as the table does.
mkdir "$dir/"$'c\x1b[31m\xc2\x85' "$dir/d"
run "${SKIP[@]}" "$fr" run -q --seconds 1 --runs 1 --programs 4096 $'c\x1b[31m\xc2\x85' d
expect_rc 0
! LC_ALL=C grep -q "$raw" "$out" || fail "raw controls in: $(od -c "$out" | head)"
grep -qxF "each directory against $dir/c\x1b[31m\xc2\x85:" "$out" || fail "$(cat "$out")"

begin "run, merge and compare: names not UTF-8 stay apart and come back exactly"
# Two names alike but for a byte that is not UTF-8, and one with a
# terminal's escape, a right-to-left override and the four characters
# \xff.
mkdir "$dir/"$'\xff' "$dir/"$'\xfe' "$dir/"$'e\x1b[2J\xe2\x80\xae\\xff'
run "${SKIP[@]}" "$fr" run --seconds 1 --runs 1 --programs 4096 --json r.json \
  $'\xff' $'\xfe' $'e\x1b[2J\xe2\x80\xae\\xff'
expect_rc 0
raw=$'[\x01-\x09\x0b-\x1f\x7f-\xff]'
# The notes and the plan on standard error, and the table.
! LC_ALL=C grep -q "$raw" "$out" "$err" || fail "raw bytes in: $(od -c "$out" "$err" | head)"
grep -qF "the file systems of $dir/\\xff and the others bypass it" "$err" || fail "$(cat "$err")"
# The progress line, on a terminal: nothing but its own "\r\e[K".
if command -v script >/dev/null; then
  # script(1) runs the command with $SHELL, which may be sh, and the command
  # is quoted by bash's printf %q.
  (cd "$dir" && SHELL=$BASH script -qec "$(printf '%q ' "${SKIP[@]}" "$fr" run --seconds 1 --runs 1 \
    --programs 4096 $'\xff' $'e\x1b[2J\xe2\x80\xae\\xff') >/dev/null" "$dir/tty" >/dev/null 2>&1)
  python3 - "$dir/tty" <<'EOF' || fail "raw bytes on the terminal: $(od -c "$dir/tty" | head)"
import sys
shown = open(sys.argv[1], "rb").read().replace(b"\r\x1b[K", b"")
assert b"run 1/1" in shown and not any(b in shown for b in (b"\x1b", b"\xff", b"\xe2\x80\xae")), shown
EOF
fi
run "$fr" merge r.json --json m.json --svg m.svg
expect_rc 0
! LC_ALL=C grep -q "$raw" "$out" "$err" || fail "raw bytes in: $(od -c "$out" "$err" | head)"
for shown in '\xff' '\xfe' 'e\x1b[2J\xe2\x80\xae\\xff'; do
  grep -qxF "in $dir/$shown:" "$out" || fail "no section for $shown: $(cat "$out")"
  grep -qF "$dir/$shown" "$dir/m.svg" || fail "$shown is not shown in the chart"
done
run "$fr" compare r.json m.json --json c.json
expect_rc 0
! LC_ALL=C grep -q "$raw" "$out" "$err" || fail "raw bytes in: $(od -c "$out" "$err" | head)"
[ "$(grep -cF "m.json $dir/\\xf" "$out")" -eq 4 ] || fail "the two directories are one: $(cat "$out")"
grep -qF "m.json $dir/e\\x1b[2J\\xe2\\x80\\xae\\\\xff " "$out" || fail "$(cat "$out")"
python3 - "$dir" "$dir/r.json" "$dir/m.json" "$dir/c.json" <<'EOF' || fail "the names are not kept"
import json, os, re, sys
def name(stored):  # the stored form undone: \\ and \xNN
    return re.sub(rb"\\(\\|x[0-9a-f]{2})", lambda m: b"\\" if m[1] == b"\\" else
                  bytes([int(m[1][1:], 16)]), stored.encode("utf-8"))
top = os.fsencode(sys.argv[1])
want = [top + b"/" + d for d in (b"\xff", b"\xfe", b"e\x1b[2J\xe2\x80\xae\\xff")]
for path in sys.argv[2:4]:
    r = json.load(open(path, encoding="utf-8"))
    assert r["schema"] == "filerate-result/4", r["schema"]
    assert [name(d) for d in r["settings"]["directories"]] == want, r["settings"]
    assert r["settings"]["directories"][0].endswith("/\\xff"), r["settings"]
    assert sorted({name(s["directory"]) for s in r["samples"]}) == sorted(want)
    assert sorted({name(x["directory"]) for x in r["rounds"]}) == sorted(want)
    fs = r["hosts"][0]["environment"]["filesystems"]
    assert [name(f["directory"]) for f in fs] == want, fs
    assert "\ufffd" not in open(path, encoding="utf-8").read()
c = json.load(open(sys.argv[4], encoding="utf-8"))
assert [name(d) for d in c["inputs"][1]["directories"]] == want, c["inputs"][1]
EOF
compare_schema "$dir/c.json"
if python3 -c 'import jsonschema' 2>/dev/null; then
  python3 - "$SCHEMA" "$dir/r.json" "$dir/m.json" <<'EOF' || fail "a result does not match the schema"
import json, sys, jsonschema
check = jsonschema.Draft202012Validator(json.load(open(sys.argv[1])))
for path in sys.argv[2:]:
    errors = list(check.iter_errors(json.load(open(path, encoding="utf-8"))))
    assert not errors, (path, [e.message for e in errors[:3]])
EOF
fi

begin "compare: what cannot be compared is refused"
plant
for args in "a.json other.json" "a.json dup.json" "a.json twodirs.json" "a.json missing.json" "a.json" \
  "a.json b.json --fail-if-slower -1" "a.json b.json --fail-if-slower x" \
  "a.json b.json --fail-if-slower nan" "a.json b.json --fail-if-slower 0x10" \
  "a.json b.json --fail-if-slower 5abc" "a.json b.json --fail-if-slower 1e1" \
  "a.json b.json --fail-if-slower 100.5" "a.json b.json --fail-if-slower 05" \
  "a.json b.json --fail-if-slower 5."; do
  # shellcheck disable=SC2086 # the words are the arguments
  run "$fr" compare $args
  case $args in
  *other* | *dup* | *twodirs*) expect_rc 1 ;;
  *) expect_rc 2 ;;
  esac
  [ -s "$err" ] || fail "no message for '$args'"
  expect_quiet_stdout
done
run "$fr" compare a.json other.json
grep -qx 'filerate: a.json and other.json ran different programs (filerate-4096 and filerate-256): nothing to compare' "$err" ||
  fail "$(cat "$err")"
run "$fr" compare a.json dup.json
expect_err "filerate: dup.json: samples[10]: repeated"

finish
