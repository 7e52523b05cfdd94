#!/bin/bash
# What filerate run keeps and where it puts it: the rates of a round in
# which a copy failed, the phases before a failure, outputs checked before
# the first round and renamed into place when complete, failed writes told
# with their reason, and results that the schema document describes.
# shellcheck source=tests/lib.sh
. "$(dirname "$0")/lib.sh"
need strace
need python3
SCHEMA=$(cd "$(dirname "$0")/.." && pwd)/doc/result.schema.json

companion_bin

# The host name as the results carry it.
host=$(hostname | tr -c 'A-Za-z0-9._\n-' '_')

# json_check FILE STATEMENTS: the Python STATEMENTS hold for the result r in
# FILE.
json_check() {
  python3 -c "import json, sys; r = json.load(open(sys.argv[1])); $2" "$1" \
    2>"$work/py" || fail "$1: $(tail -n 3 "$work/py")"
}

as_user() {
  if [ "$(id -u)" -eq 0 ]; then
    setpriv --reuid=65534 --regid=65534 --clear-groups -- "$@"
  else
    "$@"
  fi
}

begin "run: copies that could not start leave their round out of the aggregate"
# The directories of copies 7 to 12 cannot be made (the 8th to 13th mkdir:
# the first is the check of the directory).
run strace -f -qq --seccomp-bpf -o /dev/null -e trace=clock_nanosleep,sync,mkdir,mkdirat \
  -e inject=clock_nanosleep,sync:retval=0 -e inject=mkdir,mkdirat:error=ENOSPC:when=8+ \
  "$fr" run -q --seconds 1 --runs 3 --copies 12 --programs 4096 --json r.json .
expect_rc 1
grep -q 'No space left on device' "$err" || fail "no reason: $(cat "$err")"
grep -qx 'filerate: a copy failed: 2 remaining runs skipped' "$err" ||
  fail "the runs left out are not said: $(cat "$err")"
grep -Eq '^filerate-4096 +write +6 +1 +[0-9]+ +[0-9]+ +[0-9]+ +- .* \*$' "$out" ||
  fail "the round is not marked, or passes for all copies: $(cat "$out")"
grep -q '^\* a copy failed in some runs' "$out" || fail "no note of the mark"
grep -Eqx 'failed: filerate-4096 \(run 1, copy 7\): mkdir [^ ]+: No space left on device' "$out" ||
  fail "a copy that never started is put in a phase: $(cat "$out")"
json_check "$dir/r.json" '
rounds = [x for x in r["rounds"] if x["phase"] == "write"]
assert [(x["started"], x["contributed"]) for x in rounds] == [(12, 6)], rounds
assert len(r["hosts"][0]["failures"]) == 6, r["hosts"][0]["failures"]
assert all("phase" not in f for f in r["hosts"][0]["failures"]), r["hosts"][0]["failures"]
w = [x for x in r["results"] if x["phase"] == "write"][0]
assert w["copies"] == 6 and w["aggregate"] is None and w["complete_runs"] == 0, w
assert not r["complete"]'
expect_left r.json

# Two programs a run: a failure in the first program of run 1 leaves the
# rest of that run out, and the runs after it, counted as runs.
begin "run: the runs a failure leaves out are counted as runs"
run strace -f -qq --seccomp-bpf -o /dev/null -e trace=clock_nanosleep,sync,mkdir,mkdirat \
  -e inject=clock_nanosleep,sync:retval=0 -e inject=mkdir,mkdirat:error=ENOSPC:when=3+ \
  "$fr" run -q --seconds 1 --runs 3 --copies 2 --json r.json .
expect_rc 1
grep -qx 'filerate: a copy failed: the rest of run 1 and 2 remaining runs skipped' "$err" ||
  fail "the runs left out are not said: $(cat "$err")"
expect_left r.json

# Both copies are held at the start of their write phase: copy 2 is killed
# before it can give a rate, copy 1 goes on.
begin "run: a copy killed mid-run: the other's rates stay, the aggregate does not"
strace -f -qq -o "$dir.trace" -e trace=clock_nanosleep,sync,alarm \
  -e inject=clock_nanosleep,sync:retval=0 -e "$(hold_at alarm 1)" \
  "$fr" run -q --seconds 2 --runs 1 --copies 2 --programs 4096 \
  --json "$dir/r.json" "$dir" >"$out" 2>"$err" &
pid=$!
copy_pid() { compgen -G "$dir/filerate-*-$1.*/dummy0-*" | sed 's/.*dummy0-//'; }
both_held() { held "$dir.trace" "$(copy_pid 1)" && held "$dir.trace" "$(copy_pid 2)"; }
wait_for "both copies to be held" both_held
kill -KILL "$(copy_pid 2)"
kill -CONT "$(copy_pid 1)"
wait "$pid"
rc=$?
expect_rc 1
grep -qx 'filerate: filerate-4096 (run 1, copy 2): killed by signal 9 (Killed)' "$err" ||
  fail "no message for the killed copy: $(cat "$err")"
grep -Eq '^filerate-4096 +write +1 +1 .* - .*\*$' "$out" || fail "table: $(cat "$out")"
json_check "$dir/r.json" '
assert [(x["started"], x["contributed"]) for x in r["rounds"]] == [(2, 1), (2, 1)], r["rounds"]
assert {s["copy"] for s in r["samples"]} == {1}, r["samples"]
assert all(x["aggregate"] is None for x in r["results"]), r["results"]'
expect_left r.json

# Phases of 600 s: copy 1 is still measuring when the stop comes.
begin "run: a copy killed from outside, then Ctrl-C: the kill is a failure, not the stop's"
env "--default-signal=INT" "${QUICK[@]}" "$fr" run -q --seconds 600 --runs 1 --copies 2 \
  --programs 4096 --json "$dir/r.json" "$dir" >"$out" 2>"$err" &
pid=$!
copy2() { victim=$(compgen -G "$dir/filerate-*-2.*/dummy0-*"); }
wait_for "copy 2 to start" copy2
victim=${victim##*dummy0-}
kill -KILL "$victim"
wait_for "copy 2 to die" gone "$victim"
kill -s INT "$pid"
wait "$pid"
rc=$?
expect_rc 130
grep -qx 'filerate: filerate-4096 (run 1, copy 2): killed by signal 9 (Killed)' "$err" ||
  fail "no message for the killed copy: $(cat "$err")"
json_check "$dir/r.json" '
assert [(f["copy"], f["message"]) for f in r["hosts"][0]["failures"]] == [(2, "killed by signal 9 (Killed)")], r["hosts"][0]
assert all(x["stopped"] for x in r["rounds"]), r["rounds"]'
expect_left r.json

begin "run: the phases before a failure are kept and shown beside it"
if ! can_mount; then
  skip "mounting a small tmpfs needs root"
else
  # Room for the first file's pass, not for the copy's second file.
  tmpfs_dir 600k
  run "${SKIP[@]}" "$fr" run -q --no-space-check --seconds 1 --runs 1 \
    --programs 256 --json r.json "$dir/mnt"
  expect_rc 1
  for phase in write read; do
    grep -Eq "^filerate-256 +$phase +1 +1 " "$out" ||
      fail "the $phase phase, which completed, is not shown: $(cat "$out")"
  done
  grep -Eq '^filerate-256 +copy ' "$out" && fail "a copy row without a rate"
  grep -qx 'failed: filerate-256 (run 1, copy 1) in the copy phase: copy write: No space left on device' \
    "$out" || fail "no failure under the table: $(cat "$out")"
  json_check "$dir/r.json" '
assert [s["phase"] for s in r["samples"]] == ["write", "read"], r["samples"]
assert [x["contributed"] for x in r["rounds"]] == [1, 1, 0], r["rounds"]
assert r["hosts"][0]["failures"][0]["phase"] == "copy", r["hosts"][0]["failures"]'
  umount "$dir/mnt"
fi

begin "run: an output that cannot be written is refused before anything runs"
mkdir "$dir/sub"
mkfifo "$dir/fifo"
while IFS='|' read -r args message; do
  # shellcheck disable=SC2086 # the words are the arguments
  run strace -f -qq -o "$log" -e trace=execve "$fr" run --seconds 1 --runs 1 $args .
  expect_rc 2
  expect_err "$message"
  [ "$(grep -c 'execve(' "$log")" -eq 1 ] || fail "$args: something ran: $(cat "$log")"
done <<'EOF'
--json missing/x.json|filerate: missing/x.json: cannot create a file in missing: No such file or directory
--json sub|filerate: sub: a directory, not a file
--svg /dev/full|filerate: /dev/full: not a regular file
--csv fifo|filerate: fifo: not a regular file
--json - --csv -|filerate: --json and --csv both name the standard output
--json r.json --svg ./r.json|filerate: --json and --svg both name ./r.json
EOF
# An empty name would pass for no output at all.
for option in --json --csv --svg; do
  run strace -f -qq -o "$log" -e trace=execve "$fr" run --seconds 1 --runs 1 "$option" '' .
  expect_rc 2
  expect_err "filerate: $option: expected a file name (- for standard output), not an empty one"
  [ "$(grep -c 'execve(' "$log")" -eq 1 ] || fail "$option '': something ran: $(cat "$log")"
done
# Written "--json=", the name is empty too: the next word is no name, and
# an input there is never written over.
echo kept >"$dir/in.json"
while IFS='|' read -r args message; do
  # shellcheck disable=SC2086 # the words are the arguments
  run strace -f -qq -o "$log" -e trace=execve "$fr" $args
  expect_rc 2
  expect_err "filerate: ${message/MAX/$MAX_SECONDS}"
  [ "$(grep -c 'execve(' "$log")" -eq 1 ] || fail "$args: something ran: $(cat "$log")"
done <<'EOF'
run --json= -q --seconds 1 --runs 1 .|--json: expected a file name (- for standard output), not an empty one
run --seconds 1 --csv= --runs 1 .|--csv: expected a file name (- for standard output), not an empty one
run --svg= . --seconds 1|--svg: expected a file name (- for standard output), not an empty one
run --seconds= 1 --runs 1 .|--seconds: expected a whole number from 1 to MAX, not ""
merge --json= in.json in.json|--json: expected a file name (- for standard output), not an empty one
compare --csv= in.json in.json|--csv: expected a file name (- for standard output), not an empty one
compare --fail-if-slower= in.json in.json|--fail-if-slower: expected a decimal number from 0 to 100, not ""
EOF
[ "$(cat "$dir/in.json")" = kept ] || fail "--json= wrote over an input"
expect_left fifo sub in.json

begin "run, merge, compare: a link to a stream at an output's name is refused, and stays"
# A /dev of their own, in a private mount namespace: the real one is never
# at stake.  Standard output is a regular file, as under `>log`.
# Mounts made in the namespace stay there: /dev is made private first (the
# root itself may be no mount, as in a chroot).
private_dev='mount --make-rprivate / 2>/dev/null || mount --make-rprivate /dev'
if ! unshare --mount --propagation unchanged sh -c "$private_dev" 2>/dev/null; then
  skip "unshare cannot make a mount namespace here"
else
  mkfifo "$dir/fifo"
  ln -s fifo "$dir/to-fifo"
  touch "$dir/in.json"
  while IFS='|' read -r args name; do
    # shellcheck disable=SC2086,SC2016 # the words are the arguments
    run unshare --mount --propagation unchanged bash -c "$private_dev"' || exit 99
      mount -t tmpfs -o mode=0755 tmpfs /dev && mknod -m 666 /dev/null c 1 3 &&
        mknod -m 666 /dev/full c 1 7 && ln -s /proc/self/fd /dev/fd &&
        ln -s /proc/self/fd/1 /dev/stdout && ln -s /proc/self/fd/2 /dev/stderr &&
        ln -s full /dev/to-full || exit 99
      "$@"
      rc=$?
      find /dev -mindepth 1 -printf "%y %f\n" | sort | tr "\n" " " >dev.list
      exit "$rc"' bash "$fr" $args
    expect_rc 2
    expect_err "filerate: $name: a link to a stream, not to a regular file (- names the standard output)"
    [ "$(cat "$dir/dev.list")" = "c full c null l fd l stderr l stdout l to-full " ] ||
      fail "$args: /dev now holds $(cat "$dir/dev.list")"
  done <<'EOF'
run --seconds 1 --json /dev/stdout .|/dev/stdout
run --seconds 1 --csv /dev/stderr .|/dev/stderr
run --seconds 1 --svg /dev/fd/1 .|/dev/fd/1
run --seconds 1 --json /dev/to-full .|/dev/to-full
run --seconds 1 --json to-fifo .|to-fifo
merge in.json --json /dev/stdout|/dev/stdout
compare in.json in.json --csv /dev/stderr|/dev/stderr
EOF
  expect_left dev.list fifo in.json to-fifo
fi

begin "run: a link planted at an output's name is replaced, never followed"
shared=$dir/shared
chmod 755 "$dir"
mkdir -m 1777 "$shared"
echo precious >"$work/victim"
as_user ln -s "$work/victim" "$shared/r-$host.json"
run bash -c 'umask 022 && exec "$@"' bash "${SKIP[@]}" "$fr" run -q --seconds 1 --runs 1 \
  --programs 4096 --json "$shared/r-{host}.json" --csv "$shared/r-{host}.csv" .
expect_rc 0
[ "$(cat "$work/victim")" = precious ] || fail "the link's target was written"
if [ -L "$shared/r-$host.json" ] || [ ! -f "$shared/r-$host.json" ]; then
  fail "the link is still there"
fi
json_check "$shared/r-$host.json" 'assert r["schema"] == "filerate-result/4"'
[ "$(stat -c %a "$shared/r-$host.json" "$shared/r-$host.csv" | sort -u)" = 644 ] ||
  fail "modes: $(stat -c '%a %n' "$shared"/*)"
[ "$(find "$shared" -mindepth 1 -printf '%f\n' | sort | tr '\n' ' ')" = "r-$host.csv r-$host.json " ] ||
  fail "left in the directory: $(ls -A "$shared")"

begin "run: a result or a table that cannot be written fails, saying why"
"${SKIP[@]}" "$fr" run -q --seconds 1 --runs 1 --programs 4096 --json - "$dir" \
  >/dev/full 2>"$err"
rc=$?
expect_rc 1
grep -qx 'filerate: --json: standard output: No space left on device' "$err" ||
  fail "no reason: $(cat "$err")"
"${SKIP[@]}" "$fr" run -q --seconds 1 --runs 1 --programs 4096 --json "$dir/r.json" \
  "$dir" >/dev/full 2>"$err"
rc=$?
expect_rc 1
grep -qx 'filerate: standard output: No space left on device' "$err" ||
  fail "no reason: $(cat "$err")"
json_check "$dir/r.json" 'assert r["complete"]'

# A closed standard output is a failed write too, though a stand-in holds
# its place for the children: the table, and --json - with the table on
# standard error.
for args in "" "--json -"; do
  # shellcheck disable=SC2086 # the words are the arguments
  "${SKIP[@]}" "$fr" run -q --seconds 1 --runs 1 --programs 4096 $args "$dir" \
    >&- 2>"$err"
  rc=$?
  expect_rc 1
  case $args in
  "") expect_err 'filerate: standard output: Bad file descriptor' ;;
  *) grep -qx 'filerate: --json: standard output: Bad file descriptor' "$err" ||
    fail "closed, --json -: $(cat "$err")" ;;
  esac
done
"$fr" merge "$dir/r.json" >&- 2>"$err"
rc=$?
expect_rc 1
expect_err 'filerate: standard output: Bad file descriptor'

begin "run and merge: an output keeps the mode of the file it replaces, a new one the umask's"
run "${SKIP[@]}" "$fr" run -q --seconds 1 --runs 1 --programs 4096 --json r.json .
expect_rc 0
chmod 600 "$dir/r.json"
cp "$dir/r.json" "$dir/in.json"
# umask, then the file's mode: of the output replaced (- for none), then
# the mode it must have.
while read -r mask had want; do
  rm -f "$dir/out.json" "$dir/out.csv"
  if [ "$had" != - ]; then
    : >"$dir/out.json"
    chmod "$had" "$dir/out.json"
  fi
  run bash -c 'umask "$0" && exec "$@"' "$mask" "$fr" merge in.json --json out.json \
    --csv out.csv
  expect_rc 0
  [ "$(stat -c %a "$dir/out.json")" = "$want" ] ||
    fail "umask $mask, was $had: $(stat -c %a "$dir/out.json"), expected $want"
done <<'EOF'
002 - 664
022 - 644
077 - 600
022 600 600
002 640 640
077 666 666
EOF
(umask 002 && "$fr" merge "$dir/in.json" --csv "$dir/new.csv" >/dev/null)
[ "$(stat -c %a "$dir/new.csv")" = 664 ] || fail "a new CSV: $(stat -c %a "$dir/new.csv")"
run "${SKIP[@]}" "$fr" run -q --seconds 1 --runs 1 --programs 4096 --json r.json .
expect_rc 0
[ "$(stat -c %a "$dir/r.json")" = 600 ] || fail "a 0600 result rewritten by run: $(stat -c %a "$dir/r.json")"
# Another user's file at the name gives no more than a new file would:
# one planted open to all would leave the result open to its planter, and
# a private one stays private.
if [ "$(id -u)" -eq 0 ]; then
  for modes in 666:644 600:600 640:640; do
    install -m "${modes%:*}" -o nobody /dev/null "$dir/theirs.json"
    run bash -c 'umask 022 && exec "$@"' bash "$fr" merge in.json --json theirs.json
    expect_rc 0
    [ "$(stat -c %a:%U "$dir/theirs.json")" = "${modes#*:}:root" ] ||
      fail "over another user's ${modes%:*} file: $(stat -c %a:%U "$dir/theirs.json")"
  done
fi

begin "run: a result that outgrows its file system leaves the old one in place"
if ! can_mount; then
  skip "mounting a small tmpfs needs root"
else
  tmpfs_dir 8k
  echo old >"$dir/mnt/r.json"
  head -c 8192 /dev/zero >"$dir/mnt/fill" 2>/dev/null
  run "${SKIP[@]}" "$fr" run -q --seconds 1 --runs 1 --programs 4096 \
    --json "$dir/mnt/r.json" "$dir"
  expect_rc 1
  grep -qx "filerate: $dir/mnt/r.json: No space left on device" "$err" ||
    fail "no reason: $(cat "$err")"
  [ "$(cat "$dir/mnt/r.json")" = old ] || fail "the old result was lost"
  [ "$(find "$dir/mnt" -mindepth 1 -printf '%f\n' | sort | tr '\n' ' ')" = "fill r.json " ] ||
    fail "left behind: $(ls -A "$dir/mnt")"
  umount "$dir/mnt"
fi

begin "run and merge: the results are what the schema document describes"
if ! python3 -c 'import jsonschema' 2>/dev/null; then
  skip "python3-jsonschema is not installed"
else
  run "${SKIP[@]}" "$fr" run -q --seconds 1 --runs 2 --copies 2 --programs 4096 \
    --json r.json .
  expect_rc 0
  SLURM_PROCID=1 run strace -f -qq --seccomp-bpf -o /dev/null \
    -e trace=clock_nanosleep,sync,mkdir,mkdirat -e inject=clock_nanosleep,sync:retval=0 \
    -e inject=mkdir,mkdirat:error=ENOSPC:when=3 "$fr" run -q --seconds 1 --runs 1 \
    --copies 2 --programs 4096 --json 'failed-{rank}.json' .
  expect_rc 1
  run "$fr" merge r.json failed-1.json --accept-incomplete --json merged.json
  expect_rc 0
  mkdir "$dir/a" "$dir/b"
  SLURM_PROCID=2 run "${SKIP[@]}" "$fr" run -q --seconds 1 --runs 1 --programs 4096 \
    --json 'two-{rank}.json' a b
  expect_rc 0
  python3 - "$SCHEMA" "$dir"/r.json "$dir"/failed-1.json "$dir"/merged.json \
    "$dir"/two-2.json <<'EOF' ||
import json, sys, jsonschema
schema = json.load(open(sys.argv[1]))
jsonschema.Draft202012Validator.check_schema(schema)
check = jsonschema.Draft202012Validator(schema)
for path in sys.argv[2:]:
    errors = list(check.iter_errors(json.load(open(path))))
    assert not errors, (path, [e.message for e in errors[:3]])
EOF
    fail "a result does not match $SCHEMA"
fi

finish
