#!/bin/bash
# Comparisons: a run over several directories, interleaved, and filerate
# compare over planted results of every shape the command writes; the
# charts of every kind rendered to PNG.
# shellcheck source=tests/lib.sh
. "$(dirname "$0")/lib.sh"
need strace
need python3
need rsvg-convert
FILERATE=${FILERATE:?FILERATE must name the filerate command}

bin=$work/bin
mkdir "$bin"
cp "$P256" "$P4096" "$FILERATE" "$bin/"
chmod 755 "$work" "$bin"
fr=$bin/filerate
SKIP=(strace -f -qq --seccomp-bpf -o /dev/null -e "trace=clock_nanosleep,sync"
  -e "inject=clock_nanosleep,sync:retval=0")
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
        assert c["verdict"] == "too few runs" and c["smallest_p"] == 0.1, c
EOF
for d in a b; do
  [ "$(grep -c ",$dir/$d\$" "$dir/r.csv")" -eq 6 ] || fail "CSV rows of $d: $(cat "$dir/r.csv")"
done
render "$dir/r.svg" run-directories 4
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
grep -q 'no results to show' "$dir/none.svg" || fail "an empty chart does not say so"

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
# are built from the same rates.
plant() {
  python3 - "$dir" <<'EOF'
import json, sys
d = sys.argv[1]
def env(kernel="6.1.0", fs="tmpfs", directory="/m"):
    return {"filesystem": {"type": fs, "directory": directory},
            "kernel": {"system": "Linux", "release": kernel}, "date": "2026-01-02T03:04:05Z"}
def samples(rates, program="filerate-4096", host="h", rank=0, copies=1, directory=None):
    out = []
    for phase, values in rates.items():
        for run, v in enumerate(values, 1):
            for copy in range(1, copies + 1):
                s = {"host": host, "rank": rank, "program": program, "phase": phase,
                     "run": run, "copy": copy, "kbytes_per_sec": v}
                if directory: s["directory"] = directory
                out.append(s)
    return out
def v1(rates, seconds=10, kernel="6.1.0", fs="tmpfs", programs=("filerate-4096",), copies=1):
    return {"schema": "filerate-result/1", "host": "h", "rank": 0,
            "settings": {"seconds": seconds, "runs": len(next(iter(rates.values()))),
                         "copies": copies, "programs": list(programs), "directory": "/m"},
            "environment": env(kernel, fs), "warnings": [], "failures": [], "complete": True,
            "samples": samples(rates, programs[0], copies=copies), "results": []}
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
# A merge of the first schema: two hosts, each half of a.json's rates.
m = v1({"write": base, "read": [2000] * 5})
m.update({"merged": ["x.json", "y.json"], "host": "(total)",
          "hosts": [{"host": "h1", "rank": 0, "environment": env(), "complete": True},
                    {"host": "h2", "rank": 0, "environment": env(), "complete": True}],
          "samples": samples({"write": [x / 2 for x in base], "read": [1000] * 5}, host="h1") +
                     samples({"write": [x / 2 for x in base], "read": [1000] * 5}, host="h2")})
put("merged1.json", m)
# The second schema: two ranks of two copies, the same totals again, and in
# run 5 one copy of rank 1 printed no read rate: that run is left out.
v2 = {"schema": "filerate-result/2", "complete": False,
      "settings": {"seconds": 10, "runs": 5, "copies": 2, "programs": ["filerate-4096"]},
      "hosts": [{"host": "n", "rank": r, "complete": r == 0,
                 "settings": {"seconds": 10, "runs": 5, "copies": 2,
                              "programs": ["filerate-4096"], "directory": "/m"},
                 "environment": env(), "warnings": [], "failures": []} for r in (0, 1)],
      "samples": [s for r in (0, 1) for s in
                  samples({"write": [x / 4 for x in base], "read": [500] * 5},
                          host="n", rank=r, copies=2, directory="/m")
                  if not (r == 1 and s["phase"] == "read" and s["run"] == 5 and s["copy"] == 2)],
      "rounds": [], "results": [], "totals": []}
put("v2.json", v2)
two = json.loads(json.dumps(v2)); two["settings"]["directories"] = ["/m", "/n"]
for s in list(two["samples"]):
    two["samples"].append(dict(s, directory="/n"))
put("twodirs.json", two)
EOF
}

# row INPUT PHASE: the table's row of that input and phase.
row() { grep -E "^filerate-4096 +$2 +$1 " "$out"; }

begin "compare: a faster write, an equal read, the differing settings named"
plant
run "$fr" compare a.json b.json --json c.json --csv c.csv --svg c.svg
expect_rc 0
row a.json write | grep -qE ' 5 +1002 +1000 +1004 *$' || fail "baseline row: $(row a.json write)"
row b.json write | grep -qE ' 5 +1102 +1100 +1104 +\+10\.0 % +\+9\.[0-9] % to \+10\.[0-9] % +0\.008$' ||
  fail "faster row: $(row b.json write)"
row b.json read | grep -qE ' \+0\.0 % +\+0\.0 % to \+0\.0 % +~$' || fail "equal row: $(row b.json read)"
grep -qx 'filerate: note: the inputs differ in seconds: a.json 10, b.json 5' "$err" ||
  fail "seconds not named: $(cat "$err")"
grep -qx 'filerate: note: the inputs differ in kernel: a.json 6.1.0, b.json 6.9.0' "$err" ||
  fail "kernel not named: $(cat "$err")"
python3 - "$dir/c.json" <<'EOF' || fail "compare JSON"
import json, sys
c = json.load(open(sys.argv[1]))
assert c["schema"] == "filerate-compare/1", c["schema"]
assert [i["file"] for i in c["inputs"]] == ["a.json", "b.json"]
w = [r for r in c["rows"] if r["phase"] == "write" and not r["baseline"]][0]
assert w["verdict"] == "faster" and w["test"] == "exact", w
assert abs(w["p"] - 2 / 252) < 1e-12 and w["totals"] == [1100, 1102, 1101, 1104, 1103], w
lo, hi = w["interval_percent"]
assert lo <= w["change_percent"] <= hi, w
EOF
grep -qx 'program,phase,side,runs,median_kbytes_per_sec,change_percent,low_percent,high_percent,p,verdict' "$dir/c.csv" ||
  fail "CSV header: $(head -1 "$dir/c.csv")"
grep -qE '^filerate-4096,write,b.json,5,1102,[0-9.]+,[0-9.]+,[0-9.]+,0\.0079[0-9]*,faster$' "$dir/c.csv" ||
  fail "CSV row: $(cat "$dir/c.csv")"
render "$dir/c.svg" compare 4
for note in '>+10.0 %<' '>~<'; do
  grep -q "$note" "$dir/c.svg" || fail "the chart lacks the change $note"
done

begin "compare: merged and second-schema results are compared by their totals per run"
plant
run "$fr" compare a.json merged1.json v2.json
expect_rc 0
for input in merged1.json v2.json; do
  row $input write | grep -qE " 5 +1002 +1000 +1004 +\+0\.0 % .* ~$" || fail "$input write: $(row $input write)"
done
row v2.json read | grep -qE ' 4 +2000 ' || fail "the short run is not left out: $(row v2.json read)"
grep -qx 'filerate: note: v2.json: filerate-4096 read: 1 run left out, in which a copy printed no rate' "$err" ||
  fail "no note of the run left out: $(cat "$err")"
grep -qx 'filerate: note: v2.json is incomplete: a run failed or was stopped' "$err" ||
  fail "no note of the incomplete input: $(cat "$err")"

begin "compare: --fail-if-slower gates on a significant slowdown"
plant
run "$fr" compare a.json slow.json --fail-if-slower 5
expect_rc 3
grep -qE '^filerate: slow.json is slower than a.json in filerate-4096 write by -10.0 % \(p 0.00794\), more than 5 %$' "$err" ||
  fail "$(cat "$err")"
run "$fr" compare a.json slow.json --fail-if-slower 20
expect_rc 0
run "$fr" compare a.json b.json --fail-if-slower 0
expect_rc 0
run "$fr" compare a.json b.json --fail-if-slower 2.5
expect_rc 0
run "$fr" compare three.json three-slow.json --fail-if-slower 5
expect_rc 0
row three-slow.json write | grep -q 'too few runs for a significant result$' ||
  fail "$(row three-slow.json write)"
grep -q 'note: too few runs for a significant result in filerate-4096 write, filerate-4096 read: --fail-if-slower cannot tell' "$err" ||
  fail "no note that the gate cannot tell: $(cat "$err")"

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
grep -q '^filerate: dup.json: malformed result: a sample twice' "$err" || fail "$(cat "$err")"
echo '{"schema": "filerate-result/9"}' >"$dir/nine.json"
run "$fr" compare a.json nine.json
expect_rc 1
grep -qx 'filerate: nine.json: not a result of schema filerate-result/1 or filerate-result/2' "$err" ||
  fail "$(cat "$err")"

finish
