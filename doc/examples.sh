#!/bin/bash
# README's worked examples, run on a build: each prints its commands and
# what they printed, as README shows them, so that the outputs there can
# be refreshed exactly whenever the programs' output changes.
#
# usage: doc/examples.sh [--build DIR] [--update] [NAME...]
#        doc/examples.sh --commands NAME
#        doc/examples.sh --list
#
#   NAME          an example (all, in order, by default): machine program
#                 run dirs merge compare mpi srun
#   --build DIR   the build whose programs run (default build/release)
#   --update      also put each example's block in place in README.md,
#                 between its two marker lines
#   --commands    print an example's commands, as README must show them
#   --list        print the names of the examples
#
# The examples run with DIR on the PATH in a scratch directory that stands
# for the top of the source tree, where README tells a reader to run them:
# the results they leave there (r.json, all.json and the like) go with it,
# and the pictures they write in its doc/ replace those in the tree's doc/,
# which README shows.  srun runs on two nodes of Slurm
# made on this machine by tests/cluster/cluster, in a scratch directory that
# they share; it needs root and namespaces, and is skipped where the nodes
# cannot come up.  Run it on a quiet machine: the figures are those of that
# moment.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build/release
update=false

names=(machine program run dirs merge compare mpi srun)

# commands NAME: the example's command lines, exactly as README shows them.
commands() {
  case $1 in
  machine) echo "nproc; uname -sr; df --output=target,fstype,source /tmp /dev/shm; filerate --version" ;;
  program) echo "filerate-256 5 /tmp" ;;
  run) echo "filerate run --runs 3 --copies 2 --seconds 2 --json r.json --svg doc/run-tmp.svg /tmp" ;;
  dirs) echo "filerate run --runs 7 --seconds 1 --svg doc/compare-shm-tmp.svg /dev/shm /tmp" ;;
  merge)
    cat <<'EOF'
for rank in 0 1; do
  PMI_RANK=$rank filerate run -q --runs 3 --seconds 2 --programs 4096 --json 'r-{rank}.json' /tmp >/dev/null &
done; wait
filerate merge r-0.json r-1.json --json all.json
EOF
    ;;
  compare)
    cat <<'EOF'
filerate run -q --runs 5 --seconds 1 --programs 4096 --json old.json /tmp >/dev/null
filerate run -q --runs 5 --seconds 1 --programs 4096 --json new.json /tmp >/dev/null
filerate compare old.json new.json --fail-if-slower 5; echo "exit status $?"
EOF
    ;;
  mpi) echo "mpirun -np 4 --bind-to none filerate-mpi run --runs 1 --seconds 2 --programs 4096 /tmp" ;;
  srun) echo "srun -N 2 --ntasks-per-node=1 --mpi=pmix filerate-mpi run --runs 1 --seconds 2 --programs 4096 --json all.json ." ;;
  *)
    echo "doc/examples.sh: no example named '$1'; the examples: ${names[*]}" >&2
    exit 2
    ;;
  esac
}

chosen=()
while [ $# -gt 0 ]; do
  case $1 in
  --build)
    [ $# -ge 2 ] || { echo "doc/examples.sh: --build needs a DIR" >&2; exit 2; }
    build=$(cd "$2" && pwd)
    shift 2
    ;;
  --update) update=true; shift ;;
  --commands)
    [ $# -eq 2 ] || { echo "usage: doc/examples.sh --commands NAME" >&2; exit 2; }
    commands "$2"
    exit 0
    ;;
  --list) printf '%s\n' "${names[@]}"; exit 0 ;;
  -*) echo "doc/examples.sh: unknown option '$1'" >&2; exit 2 ;;
  *) commands "$1" >/dev/null; chosen+=("$1"); shift ;;
  esac
done
[ ${#chosen[@]} -gt 0 ] || chosen=("${names[@]}")

for program in filerate filerate-256 filerate-4096 filerate-mpi; do
  [ -x "$build/$program" ] || {
    echo "doc/examples.sh: no $program in $build: build it first (cmake --workflow --preset release)" >&2
    exit 1
  }
done
export PATH=$build:$PATH
# Open MPI refuses to start as root without these; README's reader is not root.
if [ "$(id -u)" -eq 0 ]; then
  export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
fi

blocks=$(mktemp -d "${TMPDIR:-/var/tmp}/filerate-examples.XXXXXX")
work=$blocks/work
mkdir -p "$work/doc"
cluster=$top/tests/cluster/cluster
trap '[ -e "$blocks/nodes/record" ] && "$cluster" down "$blocks/nodes" >/dev/null 2>&1; rm -rf "$blocks"' EXIT
fence='```'

# run_example NAME: its output, from the scratch top; srun's on the nodes,
# from their shared directory.
run_example() {
  if [ "$1" != srun ]; then
    (cd "$work" && bash -c "$(commands "$1")" 2>&1) || true
    find "$work/doc" -maxdepth 1 -name '*.svg' -exec mv -f -t "$top/doc" {} +
    return 0
  fi
  mkdir "$blocks/shared"
  "$cluster" up --slurm --cpus 2 --share "$blocks/shared" --while $$ 2 "$blocks/nodes" \
    >"$blocks/up" 2>&1 || return 1
  (cd "$blocks/shared" && "$cluster" exec "$blocks/nodes" ctl bash -c "$(commands srun)" 2>&1) || true
  "$cluster" down "$blocks/nodes" >/dev/null 2>&1
}

cd "$top"
for name in "${chosen[@]}"; do
  echo "doc/examples.sh: running $name" >&2
  output=$(run_example "$name") || {
    echo "doc/examples.sh: skipped $name: the nodes do not come up here: $(tail -n 1 "$blocks/up")" >&2
    continue
  }
  {
    echo "<!-- example $name: doc/examples.sh prints this block -->"
    echo "${fence}sh"
    commands "$name"
    echo "$fence"
    echo
    echo "$fence"
    printf '%s\n' "$output"
    echo "$fence"
    echo "<!-- end of example $name -->"
  } >"$blocks/$name"
  cat "$blocks/$name"
  echo
  if $update; then
    # The lines from the example's opening marker to its closing one give
    # way to the new block; README's other lines stay as they are.
    awk -v name="$name" -v block="$blocks/$name" '
      $0 ~ "^<!-- example " name ":" { while ((getline line < block) > 0) print line; skip = 1; found = 1; next }
      skip && $0 == "<!-- end of example " name " -->" { skip = 0; next }
      !skip { print }
      END { if (!found) exit 1 }' README.md >"$blocks/README.md" || {
      echo "doc/examples.sh: README.md has no block for the example $name" >&2
      exit 1
    }
    cat "$blocks/README.md" >README.md
  fi
done
