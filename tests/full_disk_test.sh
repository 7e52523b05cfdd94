#!/bin/bash
# A really full file system, on small tmpfs mounts (which need the right to
# mount), and the bare loops of bench/run on one and beside a planted file.
# shellcheck source=tests/lib.sh
. "$(dirname "$0")/lib.sh"
need strace
REF=${FILERATE_REF:?FILERATE_REF must name the filerate-ref program}
no_mount=
can_mount || no_mount="mounting a tmpfs needs root outside a confined container"

for prog in "$P256" "$P4096"; do
  begin "${prog##*/}: a full file system in the write phase"
  if [ -n "$no_mount" ]; then
    skip "$no_mount"
    continue
  fi
  tmpfs_dir 64k
  run "${QUICK[@]}" "$prog" 1 mnt
  expect_rc 1
  expect_quiet_stdout
  expect_err "filerate: write: No space left on device"
  [ -z "$(ls -A "$dir/mnt")" ] || fail "left behind: $(ls -A "$dir/mnt")"
  umount "$dir/mnt"
done

begin "filerate-256: a file system with room for one pass but not two"
if [ -n "$no_mount" ]; then
  skip "$no_mount"
else
  tmpfs_dir 520k  # 130 pages: the first file takes 125
  run "${QUICK[@]}" "$P256" 1 mnt
  expect_rc 1
  expect_err_lines "$(sample_line 1)" "$(rate_line write 256)" "$(sample_line 1)" \
    "$(rate_line read 256)" "filerate: copy write: No space left on device"
  [ -z "$(ls -A "$dir/mnt")" ] || fail "left behind: $(ls -A "$dir/mnt")"
  umount "$dir/mnt"
fi

# The bare loops of bench/run: their files go with them, even on a failure,
# and a file already at their names is not theirs to truncate.
begin "filerate-ref: a full file system leaves the directory as it was"
if [ -n "$no_mount" ]; then
  skip "$no_mount"
else
  tmpfs_dir 64k
  run "$REF" write 256 1 mnt
  expect_rc 1
  expect_quiet_stdout
  expect_err "filerate-ref: write: No space left on device"
  [ -z "$(ls -A "$dir/mnt")" ] || fail "left behind: $(ls -A "$dir/mnt")"
  umount "$dir/mnt"
fi

begin "filerate-ref: a file at its name is left as it was"
echo precious >"$dir/keep"
run sh -c 'ln keep "ref1-$$" && exec "$@"' sh "$REF" write 256 1
expect_rc 1
expect_err "filerate-ref: open: File exists"
[ "$(cat "$dir/keep")" = precious ] || fail "the file at its name was changed"
expect_left keep "$(cd "$dir" && echo ref1-*)"

finish
