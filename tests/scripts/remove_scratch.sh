#!/usr/bin/env bash
# The run's last test (a ctest fixture's clean-up, after every test binary's tests): removes the scratch
# folders (tests/scratch.h) of test processes that ended without removing their own, killed outright,
# and the user's folder of them once it is empty. A folder whose process still runs (another run's) is
# left to it.
set -u
folders=/tmp/tovt$(id -u)
[ -d "$folders" ] && [ ! -L "$folders" ] || exit 0
for folder in "$folders"/*; do
    pid=${folder##*/}
    [ -d "$folder" ] && [ ! -d "/proc/$pid" ] || continue
    echo "removed $folder: its process ended without removing it"
    chmod -R u+rwx "$folder" 2>/dev/null
    rm -rf "$folder"
done
rmdir "$folders" 2>/dev/null
exit 0
