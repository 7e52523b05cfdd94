#!/bin/bash
# A really full file system, on small tmpfs mounts; needs the right to mount.
# shellcheck source=tests/lib.sh
. "$(dirname "$0")/lib.sh"
need strace
can_mount || { echo "SKIP: mounting a tmpfs needs root outside a confined container"; exit 77; }

for prog in "$P256" "$P4096"; do
  begin "${prog##*/}: a full file system in the write phase"
  tmpfs_dir 64k
  run "${QUICK[@]}" "$prog" 1 mnt
  expect_rc 1
  expect_quiet_stdout
  expect_err "filerate: write: No space left on device"
  [ -z "$(ls -A "$dir/mnt")" ] || fail "left behind: $(ls -A "$dir/mnt")"
  umount "$dir/mnt"
done

begin "filerate-256: a file system with room for one pass but not two"
tmpfs_dir 520k  # 130 pages: the first file takes 125
run "${QUICK[@]}" "$P256" 1 mnt
expect_rc 1
expect_err_lines "$(sample_line 1)" "$(rate_line write 256)" "$(sample_line 1)" \
  "$(rate_line read 256)" "filerate: copy write: No space left on device"
[ -z "$(ls -A "$dir/mnt")" ] || fail "left behind: $(ls -A "$dir/mnt")"
umount "$dir/mnt"

# The bare loops of bench/run: their files go with them, even on a failure,
# and a file already at their names is not theirs to truncate.
REF=${FILERATE_REF:?FILERATE_REF must name the filerate-ref program}
begin "filerate-ref: a full file system or a file at its name leaves the directory as it was"
tmpfs_dir 64k
run "$REF" write 256 1 mnt
expect_rc 1
expect_quiet_stdout
expect_err "filerate-ref: write: No space left on device"
[ -z "$(ls -A "$dir/mnt")" ] || fail "left behind: $(ls -A "$dir/mnt")"
umount "$dir/mnt" && rmdir "$dir/mnt"
echo precious >"$dir/keep"
run sh -c 'ln keep "ref1-$$" && exec "$@"' sh "$REF" write 256 1
expect_rc 1
expect_err "filerate-ref: open: File exists"
[ "$(cat "$dir/keep")" = precious ] || fail "the file at its name was changed"
expect_left keep "$(cd "$dir" && echo ref1-*)"

finish
