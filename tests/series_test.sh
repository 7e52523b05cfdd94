#!/bin/bash
# The series of every phase, read from the children's counters by the
# command: their bytes against the rates the programs printed, a copy
# stopped inside its phase and named with the moments, and the start of
# each series against the moment the program armed its alarm, as strace
# following the command sees it.
# shellcheck source=tests/lib.sh
. "$(dirname "$0")/lib.sh"
need strace
need python3

companion_bin

# copy_pid AREA COPY: the pid of the program running as that copy, in its
# own directory under AREA (the last of its arguments, and its working
# directory); fails while there is none.  Found by its arguments in one
# look, not by each process's working directory: on a machine with a
# thousand processes that scan takes longer than the program's first
# pause.
copy_pid() {
  local p
  for p in $(pgrep -f -- "^[^ ]*/filerate-(256|4096) [0-9]+ $1/filerate-[^ ]*-$2\.[0-9]+\.[0-9]+\$"); do
    case $(readlink "/proc/$p/cwd" 2>/dev/null) in
    "$1"/filerate-*-"$2".*)
      echo "$p"
      return 0
      ;;
    esac
  done
  return 1
}
# started AREA COPY: pid is the program running as that copy, once there
# is one.
started() { pid=$(copy_pid "$1" "$2"); }
# writing PID: the program has begun its write phase.
writing() {
  [ "$(awk '$1 == "wchar:" { print $2 }' "/proc/$1/io" 2>/dev/null)" -gt 0 ] 2>/dev/null
}

# The pauses are the programs' own: each phase's bytes are counted from
# the readings at the lines before it, seconds before it begins.
begin "run: the bytes of every copy's series are the bytes its program counted"
mkdir "$dir/area"
run "$fr" run --seconds 1 --runs 1 --copies 2 --json r.json "$dir/area"
expect_rc 0
# A pass takes milliseconds here: no overrun worth a note.
grep -q 'ran on for up to' "$out" && fail "an overrun said of a quick run: $(cat "$out")"
python3 - "$dir/r.json" "$PASS" <<'EOF' || fail "series against rates: $(cat "$out")"
import json, sys
r = json.load(open(sys.argv[1]))
passes = int(sys.argv[2])
seconds = r["settings"]["seconds"]
assert r["schema"] == "filerate-result/4" and r["settings"]["interval_ms"] == 100, r["settings"]
assert len(r["samples"]) == 10, len(r["samples"])
for s in r["samples"]:
    ms = bytes_moved = 0
    for point in s["series"].split(" "):
        dt, db = map(int, point.split(":"))
        ms += dt
        bytes_moved += db
    # The program counts its bytes in units of 256, credits a partial
    # transfer by rounding, and truncates the rate: the counters may see
    # up to a pass more (the write phase ends its pass) and the rate hides
    # up to 1024 bytes a second.
    block = int(s["program"].split("-")[1])
    counted = s["kbytes_per_sec"] * 4 * seconds * 256
    assert -1024 <= bytes_moved - counted <= block * passes + 1024 * seconds, (s, bytes_moved, counted)
    assert abs(ms / 1000 - seconds) < 0.005, (s, ms)
    assert s["first_half_bytes"] + s["second_half_bytes"] <= bytes_moved, s
EOF

begin "run: a copy stopped for a second in its write phase is named, with the moments"
mkdir "$dir/area"
(cd "$dir" && exec "$fr" run --seconds 4 --runs 1 --copies 2 --programs 4096 \
  --json r.json --svg r.svg --timeline-csv t.csv "$dir/area") >"$dir/table" 2>"$dir/err" &
runner=$!
pid='' stopped=0 continued=0
if wait_for "copy 2 to start" started "$dir/area" 2 &&
  wait_for "copy 2 to begin writing" writing "$pid"; then
  kill -STOP "$pid"
  stopped=$EPOCHREALTIME
  sleep 1  # the stall itself
  kill -CONT "$pid"
  continued=$EPOCHREALTIME
fi
wait "$runner" || fail "run failed: $(cat "$dir/err")"
python3 - "$dir/r.json" "$dir/table" "$stopped" "$continued" <<'EOF' || fail "stall: $(cat "$dir/table")"
import json, re, sys
r = json.load(open(sys.argv[1]))
table = open(sys.argv[2]).read()
stopped, continued = float(sys.argv[3]), float(sys.argv[4])
step = r["settings"]["interval_ms"] / 1000
s = next(s for s in r["samples"] if s["phase"] == "write" and s["copy"] == 2)
start = s["window_start"]
assert abs(start + s["stall_start"] - stopped) <= 2 * step, (s, stopped - start)
assert abs(start + s["stall_end"] - continued) <= 2 * step, (s, continued - start)
m = re.search(r"^~ filerate-4096 write, run 1, copy 2: no data moved from "
              r"([0-9.]+) s to ([0-9.]+) s of the phase$", table, re.M)
assert m, table
assert abs(float(m.group(1)) - s["stall_start"]) <= 0.05, (m.group(0), s)
assert abs(float(m.group(2)) - s["stall_end"]) <= 0.05, (m.group(0), s)
EOF
# The chart's time panels: one per phase, the stall marked where it was on
# the panel's clock; the long form of the series, a row per point.
python3 - "$dir/r.svg" "$dir/r.json" "$dir/t.csv" <<'EOF' || fail "chart or CSV of the series"
import csv, json, re, sys, xml.etree.ElementTree as ET
S = "{http://www.w3.org/2000/svg}"
r = json.load(open(sys.argv[2]))
panels = [g for g in ET.parse(sys.argv[1]).getroot().iter(S + "g") if g.get("class") == "timeline"]
titles = [next(t for t in g.iter(S + "text") if t.get("class") == "title").text for g in panels]
assert titles == ["filerate-4096 write", "filerate-4096 read"], titles
stalls = [e for e in panels[0].iter(S + "rect") if e.get("class") == "stall"]
assert len(stalls) == 1, stalls
s = next(s for s in r["samples"] if s["phase"] == "write" and s["copy"] == 2)
start = min(x["window_start"] for x in r["samples"] if x["phase"] == "write")
m = re.match(r"no data moved from ([0-9.]+) s to ([0-9.]+) s$", stalls[0].find(S + "title").text)
assert m and abs(float(m.group(1)) - (s["window_start"] - start + s["stall_start"])) <= 0.01, m
rows = list(csv.DictReader(open(sys.argv[3])))
assert list(rows[0]) == ["host", "rank", "program", "phase", "run", "copy", "directory",
                         "seconds", "bytes"], rows[0]
for x in r["samples"]:
    mine = [row for row in rows if (row["phase"], int(row["copy"])) == (x["phase"], x["copy"])]
    assert len(mine) == len(x["series"].split(" ")), (x["phase"], x["copy"], len(mine))
    assert int(mine[-1]["bytes"]) == sum(int(p.split(":")[1]) for p in x["series"].split(" "))
EOF
if command -v rsvg-convert >/dev/null; then
  rsvg-convert -o "$dir/r.png" "$dir/r.svg" 2>"$dir/rsvg.err" ||
    fail "the chart does not render: $(cat "$dir/rsvg.err")"
  [ -s "$dir/r.png" ] || fail "the chart rendered to nothing"
fi

# filerate itself stopped, and its copy with it: the counters after show
# bytes hardly moved, but no one looked meanwhile.
begin "run: a time filerate did not run is not observed, never a stall"
mkdir "$dir/area"
(cd "$dir" && exec "$fr" run --seconds 4 --runs 1 --programs 4096 \
  --json r.json "$dir/area") >"$dir/table" 2>"$dir/err" &
runner=$!
pid='' stopped=0 continued=0
if wait_for "copy 1 to start" started "$dir/area" 1 &&
  wait_for "copy 1 to begin writing" writing "$pid"; then
  kill -STOP "$runner" "$pid"
  stopped=$EPOCHREALTIME
  sleep 1.5  # the time not observed itself
  kill -CONT "$pid" "$runner"
  continued=$EPOCHREALTIME
fi
wait "$runner" || fail "run failed: $(cat "$dir/err")"
python3 - "$dir/r.json" "$dir/table" "$stopped" "$continued" <<'EOF' || fail "not observed: $(cat "$dir/table")"
import json, re, sys
r = json.load(open(sys.argv[1]))
table = open(sys.argv[2]).read()
stopped, continued = float(sys.argv[3]), float(sys.argv[4])
step = r["settings"]["interval_ms"] / 1000
s = next(s for s in r["samples"] if s["phase"] == "write")
assert "stall_start" not in s, s
assert "no data moved" not in table, table
m = re.search(r"^~ filerate-4096 write, run 1, copy 1: not observed from "
              r"([0-9.]+) s to ([0-9.]+) s of the phase \(filerate did not run "
              r"and read no counters then; the rate stands\)$", table, re.M)
assert m, table
start = s["window_start"]
assert abs(start + float(m.group(1)) - stopped) <= 2 * step + 0.05, (m.group(0), stopped - start)
assert abs(start + float(m.group(2)) - continued) <= 2 * step + 0.05, (m.group(0), continued - start)
EOF

begin "run: every series starts within two steps of the alarm its program armed"
mkdir "$dir/area"
# strace follows every child from its fork, and stops each only at its
# exec and its alarm: no alarm can come before the tracer, however late
# this script gets a CPU.
run strace -f -qq --seccomp-bpf -ttt -e trace=execve,alarm -o "$dir/trace" \
  "$fr" run --seconds 2 --runs 1 --json "$dir/r.json" "$dir/area"
expect_rc 0
python3 - "$dir/r.json" "$dir/trace" <<'EOF' || fail "series against alarms"
import json, re, sys
r = json.load(open(sys.argv[1]))
step = r["settings"]["interval_ms"] / 1000
# The program each pid last became, and the alarms of each program in
# the order they were armed.
program_of, alarms = {}, {}
for line in open(sys.argv[2]):
    m = re.match(r'(\d+) +([0-9.]+) (execve\("[^"]*/(filerate-\d+)"|alarm\()', line)
    if not m:
        continue
    if m.group(4):
        program_of[m.group(1)] = m.group(4)
    elif m.group(1) in program_of:
        alarms.setdefault(program_of[m.group(1)], []).append(float(m.group(2)))
assert sorted(alarms) == ["filerate-256", "filerate-4096"], alarms
for program, armed in alarms.items():
    samples = [s for s in r["samples"] if s["program"] == program]
    assert len(armed) == len(samples), (program, armed, samples)
    for s, alarm in zip(samples, armed):
        # The first point is the last reading that saw nothing move, the
        # second the first that saw bytes: strace stamps the alarm before
        # the program arms it and moves its first byte.
        points = [int(p.split(":")[0]) / 1000 for p in s["series"].split(" ")[:2]]
        first = s["window_start"] + points[0]
        second = first + points[1]
        assert abs(first - alarm) <= 2 * step, (program, s["phase"], first - alarm)
        assert second > alarm, (program, s["phase"], second - alarm)
EOF

finish
