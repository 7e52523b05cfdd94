#!/bin/bash
# tools/setup, with dpkg-query, apt-get, id and sudo played by scripts in
# an otherwise empty PATH: it installs what is missing and nothing else,
# through sudo when not root; and README's quick start, whose commands
# .ci/run runs, is the two commands that start with it.
# FILERATE_SOURCE names the source tree.
# shellcheck source=tests/lib.sh
. "$(dirname "$0")/lib.sh"
src=${FILERATE_SOURCE:?FILERATE_SOURCE must name the source tree}

stubs=$work/stubs
calls=$work/calls
mkdir "$stubs"
ln -s "$(command -v env)" "$stubs/env"
# dpkg-query -W -f=FORMAT PACKAGE: installed unless named in $MISSING.
cat >"$stubs/dpkg-query" <<'EOF2'
#!/bin/bash
case " $MISSING " in *" $3 "*) exit 1 ;; esac
printf installed
EOF2
# apt-get and sudo log their calls in $CALLS; id -u says $UID_IS.
cat >"$stubs/apt-get" <<'EOF2'
#!/bin/bash
echo "apt-get $* DEBIAN_FRONTEND=$DEBIAN_FRONTEND" >>"$CALLS"
EOF2
cat >"$stubs/id" <<'EOF2'
#!/bin/bash
echo "${UID_IS:-0}"
EOF2
chmod +x "$stubs"/*

# setup_with MISSING [UID]: tools/setup with those packages missing.
setup_with() {
  rm -f "$calls"
  : >"$calls"
  run env -i PATH="$stubs" CALLS="$calls" MISSING="$1" UID_IS="${2:-0}" "$src/tools/setup"
}

begin "tools/setup: nothing missing, nothing done"
setup_with ""
expect_rc 0
[ ! -s "$calls" ] || fail "apt-get ran: $(cat "$calls")"

begin "tools/setup: what is missing is installed, after one update"
setup_with "fio lintian"
expect_rc 0
printf '%s\n' "apt-get update DEBIAN_FRONTEND=noninteractive" \
  "apt-get install -y --no-install-recommends fio lintian DEBIAN_FRONTEND=noninteractive" |
  cmp -s - "$calls" || fail "apt-get calls: $(cat "$calls")"

begin "tools/setup: not root, through sudo, or a clear refusal without it"
setup_with "strace" 1000
expect_rc 1
grep -q 'missing strace; run as root or install sudo' "$err" || fail "stderr: $(cat "$err")"
[ ! -s "$calls" ] || fail "apt-get ran without root: $(cat "$calls")"
cat >"$stubs/sudo" <<'EOF2'
#!/bin/bash
echo "sudo $1" >>"$CALLS"
exec "$@"
EOF2
chmod +x "$stubs/sudo"
setup_with "strace" 1000
expect_rc 0
[ "$(grep -c '^sudo env$' "$calls")" -eq 2 ] || fail "not through sudo: $(cat "$calls")"
grep -q '^apt-get install -y --no-install-recommends strace ' "$calls" ||
  fail "apt-get calls: $(cat "$calls")"

begin "tools/setup --list names the packages that every part needs, and no others"
"$src/tools/setup" --list >"$out" || fail "--list failed"
# By part: the build; the command; filerate-mpi; the cluster test (nodes on
# a bridge, Slurm and its credentials); fault injection and namespaces; the
# checks and the page; the benchmark and the JSON checks; the charts'
# rendering; the packages.
needed=(cmake g++ make git ninja-build libgtest-dev
  nlohmann-json3-dev libcli11-dev
  libopenmpi-dev openmpi-bin libpmix-dev pkg-config
  iproute2 slurm-wlm munge
  strace util-linux
  valgrind shellcheck clang-tidy cppcheck mandoc man-db bsdextrautils
  python3 python3-jsonschema fio
  librsvg2-bin
  dpkg-dev file lintian)
for package in "${needed[@]}"; do
  grep -qx "$package" "$out" || fail "$package is not in the list"
done
extra=$(printf '%s\n' "${needed[@]}" | grep -vxFf - "$out") &&
  fail "the list holds packages that no part is known to need: $extra"

begin "README's quick start: two commands, both starting with tools/setup"
fence='```'
mapfile -t quick < <(sed -n "/^Quick start/,/^$fence\$/p" "$src/README.md" |
  sed -n "/^${fence}sh\$/,/^$fence\$/{/^$fence/!p}")
[ ${#quick[@]} -eq 2 ] || fail "the quick start has ${#quick[@]} lines: ${quick[*]}"
[[ ${quick[0]-} == "tools/setup && cmake --workflow --preset release && build/release/filerate "* ]] ||
  fail "the first command does not build and run filerate: ${quick[0]-}"
[ "${quick[1]-}" = "tools/setup && cmake --workflow --preset default" ] ||
  fail "the second command does not run every test: ${quick[1]-}"

begin "README's examples: each shows the commands that doc/examples.sh runs for it"
mapfile -t examples < <("$src/doc/examples.sh" --list)
[ ${#examples[@]} -gt 0 ] || fail "doc/examples.sh --list names no example"
for name in "${examples[@]}"; do
  shown=$(sed -n "/^<!-- example $name: /,/^<!-- end of example $name -->\$/p" "$src/README.md" |
    sed -n "/^${fence}sh\$/,/^$fence\$/{/^$fence/!p}")
  [ -n "$shown" ] || { fail "README has no block for the example $name"; continue; }
  [ "$shown" = "$("$src/doc/examples.sh" --commands "$name")" ] ||
    fail "README shows for $name: $shown"
done

finish
