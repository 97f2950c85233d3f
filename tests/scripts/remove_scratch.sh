#!/usr/bin/env bash
# The run's last test (a ctest fixture's clean-up, after every test binary's tests): removes the scratch
# folders (tests/scratch.h) of test processes that ended without removing their own, killed outright,
# and the user's folder of them once it is empty. A live process holds its folder's lock (shared, with
# the processes it forked and the test binaries it started), and the kernel lets it go as they end: a
# folder whose lock cannot be had is a live one's, of this run, another or another pid namespace's,
# whose processes this /proc does not show, and is left to it. TOV_TEST_SCRATCH_FOLDERS names another
# folder of them in the user's one's place (the test of this clean-up's own).
set -u
folders=${TOV_TEST_SCRATCH_FOLDERS:-/tmp/tovt$(id -u)}
[ -d "$folders" ] && [ ! -L "$folders" ] || exit 0
for folder in "$folders"/*; do
    [ -d "$folder" ] && [ ! -L "$folder" ] || continue
    # Held while it is removed, so that a process that made it a moment ago and has yet to lock it
    # finds it gone and makes another.
    flock -n -x "$folder" sh -c 'chmod -R u+rwx "$0" 2>/dev/null; rm -rf "$0"' "$folder" 2>/dev/null &&
        echo "removed $folder: its process ended without removing it"
done
rmdir "$folders" 2>/dev/null
exit 0
