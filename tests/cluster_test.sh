#!/bin/bash
# filerate-mpi and filerate on a cluster of four nodes made on this machine
# (tests/cluster/cluster): two ranks a node under mpirun and under srun, a
# row per host and rank, totals that are the sums of every rank's runs and
# node directories left empty; srun filerate run with filerate merge; and
# the cluster itself, which leaves nothing behind.
# shellcheck source=tests/lib.sh
. "$(dirname "$0")/lib.sh"
MPI_RUN=${FILERATE_MPI:?FILERATE_MPI must name the filerate-mpi program}
MPIEXEC=${MPIEXEC:?MPIEXEC must name mpirun}
cluster=$(cd "$(dirname "$0")" && pwd)/cluster/cluster

if [ "$(id -u)" -ne 0 ]; then
  skip_all "the cluster's namespaces and mounts need root"
fi
need unshare
need nsenter
need ip
need python3
need strace
for daemon in srun slurmctld slurmd munged mungekey; do need "$daemon"; done
if ! grep -Eq '^ *0 +0 +4294967295$' /proc/self/uid_map; then
  skip_all "root of a user namespace, where Slurm's daemons cannot set their groups"
fi
if ! unshare --pid --fork --mount-proc --net --uts --ipc true 2>"$err"; then
  skip_all "cannot make namespaces here: $(cat "$err")"
fi

companion_bin
cp "$MPI_RUN" "$bin/"
frm=$bin/filerate-mpi
# The ranks run the measuring programs beside them: there, programs that
# skip their pauses and syncs (as quick does).  The ranks themselves are
# not traced: a rank whose every short sleep stops for the tracer lags
# the others, which these cases do not set out to test.
# The wrappers also log the descriptors each program was given: none but
# 0-2, though a rank holds Open MPI's sockets.
fds=$work/fds
wrap_programs "$fds" "${QUICK[@]}"

# The cluster goes before lib.sh removes its directory: down needs the
# record there.
cdir=$work/c
eval "lib_exit=($(trap -p EXIT))"
# shellcheck disable=SC2154 # set by the eval
trap '"$cluster" down "$cdir" >/dev/null 2>&1; '"${lib_exit[2]}" EXIT

begin "four nodes with Slurm come up"
# The whole of $work is the shared file system: the programs, the cases'
# directories and their results.
# Slurm's SIGKILL comes 5 s after its SIGTERM, as at many sites.
if ! "$cluster" up --slurm --cpus 2 --slurm-conf KillWait=5 --share "$work" --while $$ 4 "$cdir" 2>"$err"; then
  fail "the cluster does not come up: $(cat "$err")"
  finish
fi
echo "# cluster up: $(cat "$cdir/log/up")"
mapfile -t nodes < <("$cluster" nodes "$cdir" | tail -n +2)
[ ${#nodes[@]} -eq 4 ] || fail "nodes: ${nodes[*]}"
scratch=$cdir/local
on() { "$cluster" exec "$cdir" "$@"; }
hosts=$(printf '%s:2,' "${nodes[@]}")
hosts=${hosts%,}
# Rank 2k and 2k+1 on node k+1, as mpirun's --host and srun's block
# distribution place them: "host rank" lines.
pairs() {  # RANKS-PER-NODE
  local i k
  for i in "${!nodes[@]}"; do
    for ((k = 0; k < $1; k++)); do echo "${nodes[i]} $((i * $1 + k))"; done
  done
}

# check_result FILE PAIRS: FILE is a complete result of exactly these hosts
# and ranks, with a row for each in the table $out and the JSON, and
# totals that are, phase by phase, the median over the runs of the run's
# rates summed over every rank.
check_result() {
  python3 - "$dir/$1" "$2" "$out" <<'EOF' || fail "$1 is not the result of every host and rank: $(cat "$out")"
import json, re, statistics, sys
r = json.load(open(sys.argv[1]))
want = sorted((h, int(k)) for h, k in (line.split() for line in sys.argv[2].splitlines()))
table = open(sys.argv[3]).read()
assert r["complete"], "incomplete"
assert sorted((h["host"], h["rank"]) for h in r["hosts"]) == want, r["hosts"]
phases = sorted({s["phase"] for s in r["samples"]})
assert phases == ["read", "write"], phases
rows = sorted((x["host"], x["rank"], x["phase"]) for x in r["results"])
assert rows == sorted((h, k, p) for h, k in want for p in phases), rows
for h, k in want:
    for p in phases:
        assert re.search(rf"^{h} +{k} +filerate-4096 +{p} ", table, re.M), (h, k, p)
assert sorted(t["phase"] for t in r["totals"]) == phases, r["totals"]
for t in r["totals"]:
    runs = {}
    for s in r["samples"]:
        if s["phase"] == t["phase"]:
            runs.setdefault(s["run"], {})[(s["host"], s["rank"])] = s["kbytes_per_sec"]
    assert sorted(runs) == [1, 2], runs
    for run, rates in runs.items():
        assert sorted(rates) == want, (run, sorted(rates))
    sums = [sum(rates.values()) for rates in runs.values()]
    assert t["copies"] == len(want) and t["complete_runs"] == 2, t
    assert abs(t["aggregate"] - statistics.median(sums)) <= 1, (t, sums)
    assert re.search(rf"^\(total\) +filerate-4096 +{t['phase']} +{len(want)} +2 ", table, re.M), t
EOF
}

# Every node's scratch directory is empty.
expect_nodes_empty() {
  local node left
  for node in "${nodes[@]}"; do
    left=$(on "$node" find "$scratch" -mindepth 1)
    [ -z "$left" ] || fail "left on $node: $left"
  done
}

args=(run --seconds 1 --runs 2 --programs 4096 "$scratch")
MPIRUN=("$MPIEXEC" --allow-run-as-root --oversubscribe --bind-to none)

begin "four nodes of two ranks under mpirun: a row per host and rank, totals of all"
run on ctl timeout -k 5 120 "${MPIRUN[@]}" --host "$hosts" "$frm" "${args[@]}" \
  --json r.json
expect_rc 0
check_result r.json "$(pairs 2)"
expect_nodes_empty

begin "four nodes of two ranks under srun: a row per host and rank, totals of all"
run on ctl timeout -k 5 120 srun -N 4 -n 8 --mpi=pmix "$frm" "${args[@]}" \
  --json r.json
expect_rc 0
check_result r.json "$(pairs 2)"
expect_nodes_empty

# Each node in a directory named after it: the merge has one total of
# all four, with every path.
begin "srun filerate run on four nodes in directories of their own, merged into one total"
# shellcheck disable=SC2016 # expanded on each node
run on ctl timeout -k 5 120 srun -N 4 sh -c 'mkdir -p "$1/$(hostname)" && exec "$2" run \
  --seconds 1 --runs 2 --programs 4096 --quiet --json "r-{rank}.json" "$1/$(hostname)"' \
  sh "$scratch" "$fr"
expect_rc 0
[ "$(cd "$dir" && echo r-*.json)" = "r-0.json r-1.json r-2.json r-3.json" ] ||
  fail "results: $(ls "$dir")"
for node in "${nodes[@]}"; do
  left=$(on "$node" find "$scratch/$node" -mindepth 1)
  [ -z "$left" ] || fail "left on $node: $left"
  on "$node" rmdir "$scratch/$node"
done
run "$fr" merge r-0.json r-1.json r-2.json r-3.json --json m.json
expect_rc 0
check_result m.json "$(pairs 1)"
python3 - "$dir/m.json" "$scratch" "${nodes[@]}" <<'EOF' || fail "the totals do not name every path"
import json, sys
r = json.load(open(sys.argv[1]))
paths = [sys.argv[2] + "/" + n for n in sys.argv[3:]]
assert all(t["directories"] == paths for t in r["totals"]), r["totals"]
EOF
grep -qF "in $scratch/${nodes[0]}, $scratch/${nodes[1]}, $scratch/${nodes[2]} and 1 other" "$out" ||
  fail "the heading does not name the paths: $(cat "$out")"

begin "the programs get no descriptor of their rank's"
[ -s "$fds" ] || fail "no program logged its descriptors"
awk 'NF > 1' "$fds" | grep -q . && fail "descriptors given to programs: $(awk 'NF > 1' "$fds")"

# The ways a job ends.  Each job runs three rounds of a second; signal SIG
# goes to the first pid that TARGET prints, as soon as round 2's
# copy directory appears on the first node.  Sets rc, and t, the seconds
# from the signal to the job's end.
# kill_in_round_2 SIG TARGET... -- LAUNCHER...
kill_in_round_2() {
  local sig=$1 target=() t0 pid job
  shift
  while [ "$1" != -- ]; do
    target+=("$1")
    shift
  done
  shift
  rm -f "$dir/r.json"
  (cd "$dir" && exec "$cluster" exec "$cdir" ctl timeout -k 5 120 "$@" "$frm" run \
    --seconds 1 --runs 3 --programs 4096 "$scratch" --json r.json) >"$out" 2>"$err" &
  job=$!
  # shellcheck disable=SC2016 # expanded there
  round_2() { on "${nodes[0]}" sh -c 'ls -d "$1"/filerate-*.2' sh "$scratch" >/dev/null 2>&1; }
  wait_for "round 2 on ${nodes[0]}" round_2
  pid=$("${target[@]}" | head -1)
  t0=$EPOCHREALTIME
  if [ -n "$pid" ]; then kill -s "$sig" "$pid"; else fail "no pid to signal"; fi
  wait "$job"
  rc=$?
  t=$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
}

# rounds_kept [RANKS]: r.json is an incomplete result that holds round 1
# of every rank (8 of them), and no temporary file of it is left beside
# it, however rank 0 ended.
rounds_kept() {
  local temps
  temps=$(compgen -G "$dir/.r.json.*")
  [ -z "$temps" ] || fail "left beside r.json: $temps"
  python3 - "$dir/r.json" "${1:-8}" <<'EOF' || fail "r.json does not keep round 1: $(cat "$err")"
import json, sys
r = json.load(open(sys.argv[1]))
assert not r["complete"], "complete"
runs = {}
for s in r["samples"]:
    runs.setdefault(s["run"], set()).add(s["rank"])
assert runs.get(1) == set(range(int(sys.argv[2]))), runs
EOF
}

# stale_removed: what a kill at once left is at most round 2's copy
# directories; the next run removes them, saying so, and leaves the
# directories empty.
stale_removed() {
  local node left
  for node in "${nodes[@]}"; do
    # shellcheck disable=SC2016 # expanded there
    left=$(on "$node" sh -c 'cd "$1" && ls -A' sh "$scratch" | grep -v '^filerate-.*\.2$')
    [ -z "$left" ] || fail "left on $node besides round 2's: $left"
  done
  run on ctl timeout -k 5 120 srun -N 4 -n 8 --mpi=pmix "$frm" "${args[@]}"
  expect_rc 0
  expect_nodes_empty
}

SRUN=(srun -N 4 -n 8 --mpi=pmix)
begin "SIGTERM to srun in round 2: the result keeps round 1; the next run removes what is left"
kill_in_round_2 TERM "$cluster" pids "$cdir" ctl -o -x srun -- "${SRUN[@]}"
[ "$rc" -ne 0 ] || fail "the job succeeded"
rounds_kept
stale_removed
echo "# removed by the next run: $(grep -c '^filerate: removed .*/filerate-.*\.2, which process [0-9]* of this host left when it was killed$' "$err")"

# What scancel --signal=USR1 and a job's --signal=USR1@T send, by way of
# srun, which passes it on to every rank.
begin "SIGUSR1 to srun in round 2: every rank stops cleanly, the result keeps round 1"
kill_in_round_2 USR1 "$cluster" pids "$cdir" ctl -o -x srun -- "${SRUN[@]}"
expect_rc 138
grep -q '^filerate: stopped by User defined signal 1; what completed:$' "$err" ||
  fail "the stop is not said: $(cat "$err")"
rounds_kept
expect_nodes_empty

begin "SIGKILL to rank 2 in round 2 under srun: the result keeps round 1"
kill_in_round_2 KILL "$cluster" pids "$cdir" "${nodes[1]}" -x filerate-mpi -- "${SRUN[@]}"
[ "$rc" -ne 0 ] || fail "the job succeeded"
rounds_kept
stale_removed

# With one rank a node, the ranks left would wait for the dead one: srun
# -K ends them with SIGTERM, and they stop, all but the dead one's
# directories removed.  Rank 0 then waits for the dead one's word, until
# the KillWait's SIGKILL.
begin "SIGKILL to the one rank of a node under srun -K: the job ends, the result keeps round 1"
kill_in_round_2 KILL "$cluster" pids "$cdir" "${nodes[1]}" -x filerate-mpi -- \
  srun -K -N 4 -n 4 --mpi=pmix
expect_rc 137
# Every rank left gets the SIGTERM: rank 0 may hear of another's first.
grep -Eq '^filerate: stopped (by Terminated|: rank [23] got Terminated, and every rank stopped with it); what completed:$' "$err" ||
  fail "the stop is not said: $(cat "$err")"
rounds_kept 4
for node in "${nodes[0]}" "${nodes[2]}" "${nodes[3]}"; do
  left=$(on "$node" find "$scratch" -mindepth 1)
  [ -z "$left" ] || fail "left on $node: $left"
done
stale_removed

for launcher in srun mpirun; do
  launch=("${SRUN[@]}")
  [ "$launcher" = mpirun ] && launch=("${MPIRUN[@]}" --host "$hosts")
  begin "SIGTERM to rank 2 alone under $launcher: the job ends within seconds and names it"
  kill_in_round_2 TERM "$cluster" pids "$cdir" "${nodes[1]}" -x filerate-mpi -- "${launch[@]}"
  [ "$rc" -ne 0 ] || fail "the job succeeded"
  awk -v t="$t" 'BEGIN { exit !(t < 10) }' || fail "the job took $t s after the signal"
  echo "# $launcher: exit $rc, $t s after the signal to rank 2"
  grep -q '^filerate: stopped: rank 2 got Terminated, and every rank stopped with it; what completed:$' "$err" ||
    fail "rank 2 not named: $(cat "$err")"
  rounds_kept
  python3 - "$dir/r.json" <<'EOF' || fail "the result does not name rank 2"
import json, sys
r = json.load(open(sys.argv[1]))
said = {h["rank"] for h in r["hosts"] if any("which came to this rank" in w for w in h["warnings"])}
assert said == {2}, said
EOF
  expect_nodes_empty
done

# Bytes that are not UTF-8 in DIR: the job runs, and merge reads its
# result back.
begin "filerate-mpi in a DIR whose name is not UTF-8"
odd=$scratch/$'\xff'
for node in "${nodes[@]}"; do on "$node" mkdir "$odd"; done
run on ctl timeout -k 5 120 "${SRUN[@]}" "$frm" run --seconds 1 --runs 2 --programs 4096 \
  "$odd" --json r.json
expect_rc 0
check_result r.json "$(pairs 2)"
run "$fr" merge r.json
expect_rc 0
for node in "${nodes[@]}"; do on "$node" rmdir "$odd" || fail "left in $odd on $node"; done

begin "ranks with different numbers of DIRs refuse to start, and say so once"
# shellcheck disable=SC2016 # expanded by each rank
run on ctl timeout -k 5 120 "${SRUN[@]}" sh -c 'if [ "$SLURM_PROCID" = 3 ]; then
  set -- "$@" /tmp; fi; exec "$0" run --seconds 1 --runs 1 --programs 4096 "$@"' "$frm" "$scratch"
expect_rc 2
{ [ "$(grep -c '^filerate:' "$err")" -eq 1 ] &&
  grep -Eq '^filerate: rank 3 \(host [^ ]+\): DIR count 2, not rank 0.s 1: every rank needs the same settings$' "$err"; } ||
  fail "not one message from rank 3: $(cat "$err")"
expect_nodes_empty

begin "down ends every process of the cluster and removes what up made"
recorded=$(awk '$1 == "host" { print $4 }' "$cdir/record")
t0=$EPOCHREALTIME
"$cluster" down "$cdir" 2>"$err" || fail "down: $(cat "$err")"
echo "# cluster down: $(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.3f s", b - a }')"
for pid in $recorded; do
  [ -d "/proc/$pid" ] && fail "holder $pid still there: $(ps -o pid,stat,args -p "$pid")"
done
# shellcheck disable=SC2009 # the daemons of this cluster, by their files
left=$(ps -eo pid,args | grep -F "$cdir/" | grep -v grep)
[ -z "$left" ] || fail "processes left: $left"
[ ! -e "$cdir" ] || fail "left in the cluster's directory: $(ls -A "$cdir")"

# Its owner killed: the watcher tears it down, by the record.
begin "a cluster whose owner is killed goes with it"
sleep 600 &
owner=$!
"$cluster" up --while "$owner" 2 "$dir/c" 2>"$err" || fail "up: $(cat "$err")"
holders=$(awk '$1 == "host" { print $4 }' "$dir/c/record" 2>/dev/null)
[ "$(echo "$holders" | wc -w)" -eq 3 ] || fail "recorded holders: $holders"
kill -KILL "$owner"
wait "$owner" 2>/dev/null
torn_down() {
  local pid
  for pid in $holders; do [ -d "/proc/$pid" ] && return 1; done
  [ ! -e "$dir/c" ]
}
wait_for "the cluster to go with its owner" torn_down ||
  fail "still there: $holders $(ls -A "$dir/c")"

# A pid in the record that another process now has (its start time
# differs) is not killed.
begin "down kills no process that is not the one recorded"
sleep 600 &
other=$!
mkdir "$dir/c"
printf '%s\n' "id c0" "host c0-ctl controller $other 1 1 10.11.0.1" >"$dir/c/record"
"$cluster" down "$dir/c" 2>"$err" || fail "down: $(cat "$err")"
kill -0 "$other" 2>/dev/null || fail "down killed $other, not of the cluster"
kill "$other"

finish
