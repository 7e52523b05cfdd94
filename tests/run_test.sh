#!/bin/bash
# Whole runs as a user makes them: what is printed, where the scratch files
# go, the pauses and the arming of each phase, and what the files hold.
# shellcheck source=tests/lib.sh
. "$(dirname "$0")/lib.sh"
need strace

expect_run_lines() {  # program seconds
  local -a lines
  mapfile -t lines < <(run_lines "$1" "$2")
  expect_err_lines "${lines[@]}"
}

for prog in "$P256" "$P4096"; do
  name=${prog##*/}

  begin "$name: a run in a chosen directory prints its phases and leaves it as it was"
  # A regular file already at a scratch name is truncated, used and removed.
  touch "$dir/keep"
  run sh -c 'head -c 9999999 /dev/zero >"$1/dummy0-$$"; echo x >"$1/dummy1-$$"
    shift; exec "$@"' sh "$dir" "${QUICK[@]}" "$prog" 1 "$dir"
  expect_rc 0
  expect_quiet_stdout
  expect_run_lines "$prog" 1
  expect_left keep

  begin "$name: with three arguments the run stays put; the files hold the pattern"
  mkdir "$dir/other"
  # Removal skipped, so that the files can be looked at after the run.
  run strace -f -qq --seccomp-bpf -o "$log" -e trace=clock_nanosleep,sync,chdir,openat,unlink \
    -e inject=clock_nanosleep,sync,unlink:retval=0 "$prog" 1 "$dir/other" extra
  expect_rc 0
  expect_quiet_stdout
  expect_run_lines "$prog" 1
  grep -q 'chdir(' "$log" && fail "changed directory with three arguments"
  grep -Eq 'openat\(AT_FDCWD, "dummy0-[0-9]+", O_WRONLY\|O_CREAT\|O_EXCL\|O_NOCTTY, 0600\)' "$log" ||
    fail "first scratch file not created mode 0600 here: $(grep openat "$log" | tail -4)"
  [ "$(grep -c 'unlink("dummy[01]-[0-9]*")' "$log")" -eq 2 ] || fail "both files not removed"
  block=$(block_of "$prog")
  awk -v n="$block" 'BEGIN { for (k = 0; k < n; k++) printf "%c", k % 256 }' >"$work/block"
  for ((k = 0; k < PASS; k++)); do cat "$work/block"; done >"$work/pass"
  cmp -s "$dir"/dummy0-* "$work/pass" || fail "first file is not a pass of the pattern"
  second=$(echo "$dir"/dummy1-*)
  size=$(stat -c %s "$second")
  if [ "$prog" = "$P256" ]; then
    if [ "$size" -eq 0 ] || [ $((size % block)) -ne 0 ] ||
      ! cmp -s "$second" <(head -c "$size" "$work/pass"); then
      fail "second file ($size bytes) is not whole blocks of the pattern"
    fi
  else
    [ "$size" -eq 0 ] || fail "filerate-4096 wrote to the second file"
  fi
  rm -f "$dir"/dummy?-*

  begin "$name: --help and --version answer on standard output and create nothing"
  for arg in --help -h --version -V; do
    run "$prog" "$arg"
    expect_rc 0
    [ -s "$err" ] && fail "$arg wrote to stderr"
    case $arg in
    -V | --version) [[ $(cat "$out") =~ ^$name\ [0-9]+\.[0-9]+\.[0-9]+$ ]] ||
      fail "$arg printed '$(cat "$out")'" ;;
    *) grep -q "^usage: $name \[seconds \[directory\]\]$" "$out" ||
      fail "$arg printed no usage line" ;;
    esac
  done
  expect_left

  begin "$name: settles, then arms a one-shot alarm that does not restart calls"
  for secs in 1 5 10; do
    run instant "$prog" "$secs"
    expect_rc 0
    expect_run_lines "$prog" "$secs"
    got=$(awk '
      /^[0-9]+ +sync\(/ { printf "sync " }
      /clock_nanosleep/ { sub(/.*tv_sec=/, ""); sub(/,.*/, ""); printf "sleep%s ", $0 }
      /rt_sigaction\(SIGALRM, \{sa_handler=0x/ {
        oneshot = /SA_RESETHAND/ && /SA_NODEFER/ && !/SA_RESTART/
        printf "%s ", oneshot ? "arm" : "badarm" }
      /alarm\(/ { sub(/.*alarm\(/, ""); sub(/\).*/, ""); printf "alarm%s ", $0 }' "$log")
    # The pauses as documented, for write, read and copy, of which
    # filerate-4096 runs the first two.
    case $secs in
    1) pauses="2 1 2 1 2 1" ;;
    5) pauses="2 1 3 2 3 1" ;;
    10) pauses="2 1 4 3 4 2" ;;
    esac
    want=$(echo "$pauses" | awk -v s="$secs" -v n="$(phases_of "$prog" | wc -w)" \
      '{ for (i = 1; i <= 2 * n; i += 2) printf "sync sleep%d sync sleep%d arm alarm%d ", $i, $(i + 1), s }')
    [ "$got" = "$want" ] || fail "with $secs s: '$got', expected '$want'"
  done

  begin "$name: a first pass slower than the alarm still makes all its writes"
  strace -f -qq --seccomp-bpf -o /dev/null -e trace=write,clock_nanosleep,sync \
    -e inject=clock_nanosleep,sync:retval=0 -e inject=write:delay_exit=1ms \
    "$prog" 1 "$dir" >"$out" 2>"$err"
  rc=$?
  expect_rc 0
  # One pass over one second, in Kbytes.
  units=$(($(block_of "$prog") * PASS / 256))
  grep -qx "$((units / 4)) Kbytes/sec write $(block_of "$prog") bufsize $PASS max blocks" "$err" ||
    fail "write rate is not one pass over one second: $(sed -n 2p "$err")"
  expect_left

done

# Each run is held as it arms its last phase, its files made: once all
# are held, the directory holds every run's two files at once.
begin "two and eight runs at once in one directory use their own files"
for n in 2 8; do
  pids=()
  for ((i = 0; i < n; i++)); do
    (cd "$dir" && exec strace -D -qq -o "$work/par.$i.trace" -e trace=clock_nanosleep,sync,alarm \
      -e inject=clock_nanosleep,sync:retval=0 -e "$(hold_at alarm 3)" \
      "$P256" 1 2>"$work/par.$i") &
    pids+=($!)
  done
  all_held() {
    local i
    for ((i = 0; i < n; i++)); do held "$work/par.$i.trace" || return 1; done
  }
  wait_for "all $n runs to be held" all_held
  have=$(find "$dir" -name 'dummy?-*' | wc -l)
  [ "$have" -eq $((2 * n)) ] || fail "$n runs had $have scratch files at once, expected $((2 * n))"
  kill -s CONT "${pids[@]}"
  for i in "${!pids[@]}"; do
    wait "${pids[i]}" || fail "run $i of $n failed: $(cat "$work/par.$i")"
    [ "$(grep -c 'Kbytes/sec' "$work/par.$i")" -eq 3 ] || fail "run $i of $n lacks rate lines"
  done
  expect_left
done

finish
