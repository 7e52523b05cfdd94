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
# the others out of MPI_Init, and Open MPI 4.1.4's TCP transport crashes
# (SIGSEGV in its receive handler) on a message that reaches a rank
# before its MPI_Init is done.
mkdir "$bin/real"
for program in "$P256" "$P4096"; do
  name=$(basename "$program")
  mv "$bin/$name" "$bin/real/"
  printf '#!/bin/sh\nexec %s %q "$@"\n' "$(printf '%q ' "${QUICK[@]}")" "$bin/real/$name" \
    >"$bin/$name"
  chmod 755 "$bin/$name"
done

# The cluster goes before lib.sh removes its directory: down needs the
# record there.
cdir=$work/c
eval "lib_exit=($(trap -p EXIT))"
# shellcheck disable=SC2154 # set by the eval
trap '"$cluster" down "$cdir" >/dev/null 2>&1; '"${lib_exit[2]}" EXIT

begin "four nodes with Slurm come up"
# The whole of $work is the shared file system: the programs, the cases'
# directories and their results.
if ! "$cluster" up --slurm --cpus 2 --share "$work" --while $$ 4 "$cdir" 2>"$err"; then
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

begin "srun filerate run on four nodes, a result a rank, merged into one"
run on ctl timeout -k 5 120 srun -N 4 "$fr" "${args[@]}" --quiet --json 'r-{rank}.json'
expect_rc 0
[ "$(cd "$dir" && echo r-*.json)" = "r-0.json r-1.json r-2.json r-3.json" ] ||
  fail "results: $(ls "$dir")"
expect_nodes_empty
run "$fr" merge r-0.json r-1.json r-2.json r-3.json --json m.json
expect_rc 0
check_result m.json "$(pairs 1)"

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
