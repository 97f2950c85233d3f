#!/usr/bin/env bash
# Installs the build into a prefix of its own as a framework's writer would, by the lines of the
# README's "Installing" section as they stand: the install, then a small C driver built against it
# with pkg-config alone and run with the installed library. The stand-ins stay out of a default
# install; installed on their own, each is there and runs: the service comes up and stops in order,
# and the tool pairs the virtual sensor through the installed preload (in namespaces of the test's
# own, where /etc and /tmp are private).
#   installed_test.sh <build> <C compiler> <driver source> <README> [extra compiler flags...]
set -euo pipefail
build=$(realpath "$1") compiler=$2 source=$(realpath "$3") readme=$(realpath "$4")
shift 4
extra=("$@")

if [ "${TOV_INSTALLED_STANDINS:-}" = "" ]; then
    prefix=$(mktemp -d)
    service=
    trap '[ -z "$service" ] || kill -KILL "$service" 2>/dev/null; chmod -R u+rwx "$prefix" 2>/dev/null; rm -rf "$prefix"' EXIT

    # The section's indented lines, <dir> standing for the prefix, run from a folder where "build" is
    # the build and "driver.c" the driver; "cc" is the build's C compiler with its sanitizer flags.
    section=$(awk '/^## /{on = ($0 == "## Installing")} on && /^    [^ ]/{print substr($0, 5)}' "$readme")
    [ -n "$section" ] || { echo "no command lines in the README's Installing section"; exit 1; }
    mkdir "$prefix/work"
    ln -s "$build" "$prefix/work/build"
    cp "$source" "$prefix/work/driver.c"
    framework=$(printf '%s\n' "$section" | grep -v -e 'libsim_usb_preload' -e 'tcsFPService')
    standins=$(printf '%s\n' "$section" | grep -e 'libsim_usb_preload' -e 'tcsFPService')
    [ -n "$standins" ] || { echo "the README shows no way to run the stand-ins"; exit 1; }
    quoted=$(printf '%q' "$prefix/installed")
    cc() { command "$compiler" -std=c99 -Wall -Wextra -Werror -pedantic "${extra[@]}" "$@"; }
    echo "+ the README's lines:"
    printf '%s\n' "$framework"
    (cd "$prefix/work" && eval "${framework//<dir>/$quoted}")

    for file in bin/sensor bin/tovplug lib/libtovkit.so include/libtovkit.h lib/pkgconfig/libtovkit.pc \
        share/doc/libtovkit/README.md; do
        [ -e "$prefix/installed/$file" ] || { echo "not installed: $file"; exit 1; }
    done
    grep -q 'share/doc/libtovkit/README.md' "$prefix/installed/include/libtovkit.h" ||
        { echo "the installed header does not say where its README lies"; exit 1; }
    for file in bin/tcsFPService lib/libsim_usb_preload.so; do
        [ ! -e "$prefix/installed/$file" ] || { echo "a stand-in installed without being asked for: $file"; exit 1; }
    done

    # The stand-ins alone, as the option installs them.
    cmake --install "$build" --prefix "$prefix/standins" --component standins >/dev/null
    for file in bin/tcsFPService lib/libsim_usb_preload.so; do
        [ -e "$prefix/standins/$file" ] || { echo "stand-in not installed: $file"; exit 1; }
    done
    cp -a "$prefix/standins/." "$prefix/installed/"
    # The service with folders of its own: it comes up and stops in order. In an IPC namespace of its
    # own where one can be had: its objects' keys come from its key files' inodes, and one that meets an
    # object another user left on the machine is refused (a CI run's service could not come up so).
    # unshare runs it in its own place, so that its pid is the service's.
    ipc=(unshare --ipc)
    "${ipc[@]}" true 2>/dev/null || ipc=(unshare --user --map-current-user --ipc)
    "${ipc[@]}" true 2>/dev/null || ipc=()
    mkdir "$prefix/service"
    "${ipc[@]}" "$prefix/installed/bin/tcsFPService" "$prefix/service/" "$prefix/service/key_" "$prefix/service/sensors" \
        >"$prefix/service.log" 2>&1 &
    service=$!
    # A hang guard only: the service is up once its ready file is there.
    for _ in $(seq 1200); do
        [ -e "$prefix/service/key_ServiceReady" ] || ! kill -0 "$service" 2>/dev/null && break
        sleep 0.1
    done
    [ -e "$prefix/service/key_ServiceReady" ] || { cat "$prefix/service.log"; echo "the installed service did not come up"; exit 1; }
    kill -TERM "$service"
    status=0
    wait "$service" || status=$?
    service=
    [ "$status" = 0 ] || { cat "$prefix/service.log"; echo "the installed service ended with $status"; exit 1; }

    # The README's stand-in lines use the machine's names: run in namespaces where they are the test's.
    namespaces=(unshare --mount --ipc --propagation private)
    "${namespaces[@]}" true 2>/dev/null || namespaces=(unshare --user --map-root-user --mount --ipc --propagation private)
    if ! "${namespaces[@]}" true 2>/dev/null; then
        echo "no private mount namespace here: the README's stand-in lines are not run"
        exit 0
    fi
    printf '%s\n' "${standins//<dir>/$quoted}" >"$prefix/standins.sh"
    TOV_INSTALLED_STANDINS=$prefix "${namespaces[@]}" bash "$0" "$build" "$compiler" "$source" "$readme"
    exit
fi

# Inside: a folder of the test's own takes the place of /tmp (the prefix stays reachable there) and
# an overlay whose changes stay in it that of /etc.
prefix=$TOV_INSTALLED_STANDINS
mkdir -p "$prefix/tmp" "$prefix/etc-upper" "$prefix/etc-work"
if [[ "$prefix" == /tmp/* ]]; then
    rest=${prefix#/tmp/}
    mkdir -p "$prefix/tmp/${rest%%/*}"
    mount --rbind "/tmp/${rest%%/*}" "$prefix/tmp/${rest%%/*}"
fi
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$prefix/etc-upper,workdir=$prefix/etc-work" /etc
mount --rbind "$prefix/tmp" /tmp
cd "$prefix/work"
# A sanitizer build's runtime is told that the preload before it is intended.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
# The tool's line runs to its end; the service's, sent to the background, is stopped once it is up.
tool_line=$(grep -v tcsFPService "$prefix/standins.sh")
service_line=$(grep tcsFPService "$prefix/standins.sh")
echo "+ $tool_line"
eval "$tool_line" </dev/null >"$prefix/tool.log" 2>&1 || { cat "$prefix/tool.log"; echo "the installed tool failed"; exit 1; }
grep -q "Set Sensor Owner SUCCESS" "$prefix/tool.log" || { cat "$prefix/tool.log"; echo "the installed tool did not pair"; exit 1; }
[ -s "$prefix/etc-upper/TovanticPersistentData" ] || { echo "the pairing is not in the private settings file"; exit 1; }
echo "+ $service_line"
(eval "exec ${service_line%&}") >"$prefix/service-default.log" 2>&1 &
service=$!
trap 'kill -KILL "$service" 2>/dev/null || true' EXIT
for _ in $(seq 1200); do
    [ -e /tmp/tcsSemKey_ServiceReady ] || ! kill -0 "$service" 2>/dev/null && break
    sleep 0.1
done
[ -e /tmp/tcsSemKey_ServiceReady ] || { cat "$prefix/service-default.log"; echo "the installed service did not come up"; exit 1; }
kill -TERM "$service"
status=0
wait "$service" || status=$?
[ "$status" = 0 ] || { cat "$prefix/service-default.log"; echo "the installed service ended with $status"; exit 1; }
echo "installed stand-ins: the tool paired the virtual sensor and the service came up and stopped"
