#!/bin/bash
# The command line and the set-up of a run: refused durations, the change of
# directory, and scratch names that are not ours to write.
# shellcheck source=tests/lib.sh
. "$(dirname "$0")/lib.sh"
need strace

# plant SETUP PROGRAM ARGS...: runs PROGRAM in $dir after the shell command
# SETUP, which sees the run's pid as $$ (so dummy0-$$ is the first name).
plant() {
  local setup=$1
  shift
  run timeout "$WAIT_SECONDS" sh -c "echo \$\$ >'$work/pid'; $setup"'
    exec "$@"' sh "$@"
  pid=$(cat "$work/pid")
}

# as_user COMMAND...: COMMAND as an unprivileged user.
as_user() {
  if [ "$(id -u)" -eq 0 ]; then
    setpriv --reuid=65534 --regid=65534 --clear-groups -- "$@"
  else
    "$@"
  fi
}

refused_line() {
  printf 'filerate: bad duration "%s": give whole seconds from 1 to 1073741823' "$1"
}

# A run with its pauses skipped whose fcntl calls can be made to fail.
LOCKS=(strace -D -f -qq --seccomp-bpf -o /dev/null -e "trace=clock_nanosleep,sync,fcntl"
  -e "inject=clock_nanosleep,sync:retval=0")

for prog in "$P256" "$P4096"; do
  name=${prog##*/}

  begin "$name: a duration that cannot time a phase is refused before anything else"
  for bad in 0 -3 abc "" " " + 0x10 1073741824 4294967297 99999999999999999999 -2147483648; do
    run "$prog" "$bad" "$dir/missing"
    expect_rc 1
    expect_quiet_stdout
    expect_err "$(refused_line "$bad")"
  done
  # Accepted, as atoi reads it: the run goes on to the change of directory.
  run "$prog" "$(printf '1\n2')" "$dir/missing"
  expect_rc 1
  expect_err "filerate: chdir: No such file or directory"
  # shellcheck disable=SC1003 # a backslash, not an escaped quote
  run strace -qq -o "$log" -e trace=write "$prog" "$(printf 'x\n\033"\\')"
  expect_err 'filerate: bad duration "x\x0a\x1b\x22\x5c": give whole seconds from 1 to 1073741823'
  [ "$(grep -c '^write(2,' "$log")" -eq 1 ] || fail "not one write: $(cat "$log")"
  # A long one is shown cut, on one line still.
  for byte in a '\001'; do
    run "$prog" "$(head -c 100000 /dev/zero | tr '\0' "$byte")"
    expect_rc 1
    if [ "$(wc -c <"$err")" -ge 256 ] || ! grep -Eqx \
      'filerate: bad duration "(a|\\x01)+\.\.\.": give whole seconds from 1 to 1073741823' "$err"; then
      fail "a long duration is shown as '$(head -c 300 "$err")'"
    fi
  done
  expect_left

  begin "$name: a duration is read as atoi reads it"
  for arg in "2abc" " +2" "0002.5"; do
    run instant "$prog" "$arg"
    expect_rc 0
    [ "$(head -n 1 "$err")" = "2 second sample" ] || fail "'$arg' gave '$(head -n 1 "$err")'"
  done
  expect_left

  begin "$name: a directory that cannot be entered"
  touch "$dir/file"
  for target in missing file; do
    run "$prog" 1 "$dir/$target"
    expect_rc 1
    expect_quiet_stdout
    case $target in
    missing) expect_err "filerate: chdir: No such file or directory" ;;
    file) expect_err "filerate: chdir: Not a directory" ;;
    esac
  done
  expect_left file

  begin "$name: a directory its user cannot write to"
  cp "$prog" "$work/$name"
  chmod 755 "$work"
  chmod 555 "$dir"
  run as_user "$work/$name" 1 "$dir"
  expect_rc 1
  expect_err "filerate: creat: Permission denied"
  expect_left

  begin "$name: a scratch file that cannot be reopened for reading"
  chmod 777 "$dir"
  run as_user sh -c 'umask 022; echo $$ >pid; : >"dummy0-$$"; chmod 200 "dummy0-$$"
    exec "$@"' sh "$work/$name" 1 "$dir"
  expect_rc 1
  expect_err "filerate: open: Permission denied"
  # A set-up that fails leaves what it created.
  pid=$(cat "$dir/pid")
  expect_left pid "dummy0-$pid" "dummy1-$pid"

  begin "$name: a symbolic link at a scratch name is refused, its target untouched"
  echo precious >"$work/target"
  plant "ln -s '$work/target' dummy0-\$\$" "$prog" 1
  expect_rc 1
  expect_err "filerate: creat: Too many levels of symbolic links"
  [ "$(cat "$work/target")" = precious ] || fail "the link's target was changed"
  expect_left "dummy0-$pid"
  rm -f "$dir"/dummy0-*
  plant "ln -s '$work/absent' dummy1-\$\$" "$prog" 1
  expect_rc 1
  expect_err "filerate: creat: Too many levels of symbolic links"
  [ -e "$work/absent" ] && fail "a dangling link's target was created"
  expect_left "dummy0-$pid" "dummy1-$pid"

  begin "$name: a hard link at a scratch name is refused, untouched"
  echo precious >"$work/linked"
  plant "ln '$work/linked' dummy0-\$\$" "$prog" 1
  expect_rc 1
  expect_err "filerate: creat: File has more than one link"
  [ "$(cat "$work/linked")" = precious ] || fail "the linked file was changed"
  expect_left "dummy0-$pid"
  rm -f "$dir"/dummy0-* "$work/linked"

  begin "$name: another user's file at a scratch name is refused, untouched"
  if [ "$(id -u)" -ne 0 ]; then
    skip "giving a file to another user needs root"
  else
    plant "echo theirs >dummy1-\$\$; chown 65534 dummy1-\$\$" "$prog" 1
    expect_rc 1
    expect_err "filerate: creat: File owned by another user"
    [ "$(cat "$dir/dummy1-$pid")" = theirs ] || fail "another user's file was changed"
    expect_left "dummy0-$pid" "dummy1-$pid"
    rm -f "$dir"/dummy?-*
  fi

  begin "$name: a scratch file replaced before it is reopened is refused, the other untouched"
  # The reopen of the first file is held back until its name has been given
  # to a hard link to another file.
  echo precious >"$work/victim"
  rm -f "$work/pid"
  (cd "$dir" && exec sh -c 'echo $$ >"$1"; shift
    exec strace -D -qq -o /dev/null -P "dummy0-$$" -e trace=openat \
      -e inject=openat:delay_enter=600s:when=2 "$@"' sh "$work/pid" "$prog" 1) >"$out" 2>"$err" &
  runner=$!
  created() { [ -s "$work/pid" ] && [ -e "$dir/dummy1-$(cat "$work/pid")" ]; }
  wait_for "the run to create its files" created
  pid=$(cat "$work/pid")
  ln -f "$work/victim" "$dir/dummy0-$pid"
  release "$pid"
  wait "$runner"
  rc=$?
  expect_rc 1
  expect_err "filerate: open: File was replaced"
  [ "$(cat "$work/victim")" = precious ] || fail "the file linked in was changed"
  expect_left "dummy0-$pid" "dummy1-$pid"
  rm -f "$dir"/dummy?-* "$work/victim"

  begin "$name: without locks the run goes on; a lock another run holds refuses it"
  # A file at the first name makes the run test its lock as well.
  for e in ENOLCK EINVAL EOPNOTSUPP ENOSYS EIO; do
    plant ': >dummy0-$$' "${LOCKS[@]}" -e "inject=fcntl:error=$e" "$prog" 1
    expect_rc 0
    mapfile -t lines < <(run_lines "$prog" 1)
    expect_err_lines "${lines[@]}"
    expect_left
  done
  plant '' "${LOCKS[@]}" -e "inject=fcntl:error=EAGAIN" "$prog" 1
  expect_rc 1
  expect_err "filerate: open: File is in use by another run"
  expect_left "dummy0-$pid" "dummy1-$pid"
  rm -f "$dir"/dummy?-*
  # A file found at a name is locked before it is emptied: refused, it is
  # left whole.
  plant 'echo theirs >dummy0-$$' strace -D -f -qq -o "$log" -e trace=fcntl,ftruncate \
    -e inject=fcntl:error=EAGAIN "$prog" 1
  expect_rc 1
  expect_err "filerate: creat: File is in use by another run"
  [ "$(cat "$dir/dummy0-$pid")" = theirs ] || fail "the locked file was emptied"
  grep -q ftruncate "$log" && fail "truncated before the lock: $(grep ftruncate "$log")"
  expect_left "dummy0-$pid"
  rm -f "$dir"/dummy?-*

  begin "$name: a FIFO or a directory at a scratch name is refused without a hang"
  plant 'mkfifo dummy0-$$' "$prog" 1
  expect_rc 1
  expect_err "filerate: creat: No such device or address"
  expect_left "dummy0-$pid"
  rm -f "$dir"/dummy0-*
  plant 'mkdir dummy1-$$' "$prog" 1
  expect_rc 1
  expect_err "filerate: creat: Is a directory"
  expect_left "dummy0-$pid" "dummy1-$pid"
  rm -rf "$dir"/dummy?-*

  begin "$name: a FIFO with a reader is refused and not written to"
  mkfifo "$work/fifo"
  exec 5<>"$work/fifo"
  plant "ln '$work/fifo' dummy0-\$\$ 2>/dev/null || mkfifo dummy0-\$\$" "$prog" 1
  # A hard link to the held FIFO gives the run a reader at its scratch name.
  expect_rc 1
  expect_err "filerate: creat: Not a regular file"
  [ -n "$(dd bs=64k count=1 iflag=nonblock status=none <&5 2>/dev/null)" ] &&
    fail "data written into the FIFO"
  exec 5<&-
  rm -f "$work/fifo" "$dir"/dummy0-*

  begin "$name: a device at a scratch name is refused"
  if [ "$(id -u)" -ne 0 ]; then
    skip "making a device node needs root"
  else
    plant 'mknod dummy0-$$ c 1 3' "$prog" 1
    expect_rc 1
    expect_err "filerate: creat: Not a regular file"
  fi
done

# Runs in two PID namespaces, both with pid 1, use the same names.
for prog in "$P256" "$P4096"; do
  begin "${prog##*/}: of two runs whose pids coincide the later is refused"
  if ! unshare -pf true 2>/dev/null; then
    skip "unshare cannot make a PID namespace here"
    continue
  fi
  # The first run is held at the start of its write phase, its files made
  # and locked, until the second has tried.
  rm -f "$work/first.trace"
  (cd "$dir" && exec unshare -pf strace -D -qq -o "$work/first.trace" \
    -e trace=clock_nanosleep,sync,alarm -e inject=clock_nanosleep,sync:retval=0 \
    -e "$(hold_at alarm 1)" "$prog" 2) 2>"$work/first" &
  first=$!
  wait_for "the first run to be held at its write phase" held "$work/first.trace"
  run unshare -pf "${QUICK[@]}" "$prog" 1
  expect_rc 1
  expect_err "filerate: creat: File is in use by another run"
  read -r inner _ <"/proc/$first/task/$first/children"
  kill -s CONT "$inner"
  wait "$first" || fail "the first run failed: $(cat "$work/first")"
  [ "$(grep -c '^2 second sample$' "$work/first")" -eq "$(phases_of "$prog" | wc -w)" ] ||
    fail "the first run's lines: $(cat "$work/first")"
  expect_left
done

finish
