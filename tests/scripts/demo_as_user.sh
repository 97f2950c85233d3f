#!/usr/bin/env bash
# `make demo` as an ordinary user, whatever the machine holds: the demo script runs as the user
# "nobody" against the programs already built, once on a machine with "/etc/TovanticPersistentData"
# and once on one without it. Each machine is the real one as seen from a mount namespace of the
# test's own, where an overlay of /etc adds or hides the file; the machine's /etc stays as it was.
# Every road must be walked: the tool's pairings, the in-process road and the framework's road.
# Needs root (to become the user) and user namespaces (for the demo's own namespaces).
#   demo_as_user.sh <checkout> <build>
set -euo pipefail
checkout=$(realpath "$1") build=$(realpath "$2")
[ "$(id -u)" = 0 ] || { echo "demo_as_user.sh needs root to run the demo as another user"; exit 1; }
user=$(id -u nobody) group=$(id -g nobody)
if ! setpriv --reuid="$user" --regid="$group" --clear-groups unshare --user --map-root-user true 2>/dev/null; then
    echo "no user namespaces for an ordinary user here: the demo would show only the in-process road"
    exit 1
fi
scratch=$(mktemp -d)
trap 'chmod -R u+rwx "$scratch" 2>/dev/null; rm -rf "$scratch"' EXIT
before=$(ls -l --time-style=full-iso /etc/TovanticPersistentData 2>/dev/null || true)

for machine in with without; do
    mkdir -p "$scratch/$machine/upper" "$scratch/$machine/work"
    if [ "$machine" = with ]; then
        # As root keeps it: its owner's only.
        install -m 600 /dev/null "$scratch/$machine/upper/TovanticPersistentData"
    else
        mknod "$scratch/$machine/upper/TovanticPersistentData" c 0 0  # the overlay's mark of a removed file
    fi
    echo "== make demo as nobody, on a machine $machine /etc/TovanticPersistentData"
    status=0
    unshare --mount --propagation private bash -c '
        mount -t overlay overlay -o "lowerdir=/etc,upperdir=$1/upper,workdir=$1/work" /etc
        cd "$2" && exec setpriv --reuid="$4" --regid="$5" --clear-groups env HOME=/ bash scripts/demo.sh "$3"
    ' demo "$scratch/$machine" "$checkout" "$build" "$user" "$group" >"$scratch/$machine.log" 2>&1 || status=$?
    if [ "$status" != 0 ] || ! grep -qx '\$ sensor setowner -doinit' "$scratch/$machine.log" ||
        ! grep -q '^tfs_dev_exit: device released' "$scratch/$machine.log" ||
        grep -q 'FILE_OPEN_FAILED' "$scratch/$machine.log"; then
        cat "$scratch/$machine.log"
        echo "make demo as nobody on a machine $machine the settings file ended with $status or missed a road"
        exit 1
    fi
done
[ "$(ls -l --time-style=full-iso /etc/TovanticPersistentData 2>/dev/null || true)" = "$before" ] ||
    { echo "the demo as nobody changed the machine's /etc/TovanticPersistentData"; exit 1; }
echo "make demo as nobody walked every road on a machine with the settings file and on one without"
