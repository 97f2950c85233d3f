#!/usr/bin/env bash
# The main job, as far as the project can show it: the sensor tool against the virtual sensor (its
# version line, the gate, and a round of taking and resetting ownership on a 4.21 sensor paired by
# password and a 4.40 sensor paired by keys), then a user's road on the in-process stack (a sensor
# arrives and is calibrated; users enroll by swipes, are verified and identified; shut-down), then a
# framework's road through the service process (tcsFPService over the stack and the virtual sensor;
# a program that loads libtovkit.so with dlopen waits for it, opens the device, enrolls, verifies
# and identifies by swipes, and releases the device; on the default sensor, once the tool paired it).
set -euo pipefail
build=$(realpath "${1:-build}")
tool="$build/tools/sensor/sensor"
preload="$build/sim/usb/libsim_usb_preload.so"
if [ ! -x "$tool" ] || [ ! -f "$preload" ]; then
    echo "The sensor tool is not built yet; walking a user's road on the in-process stack instead."
    exec "$build/sim/demo/stack_demo"
fi

# The stack keeps its settings in one fixed file ("/etc/TovanticPersistentData"), and libtovkit meets
# the service at fixed names in /tmp: the demo runs in mount and IPC namespaces of its own, where
# its folder takes the place of /tmp and a file of its own that of the settings file, so that it
# changes nothing of the machine's wherever the checkout lies. The script enters them by running
# itself again inside; the folder is removed when it ends.
if [ "${TOV_DEMO_FOLDER:-}" = "" ]; then
    work=$(mktemp -d)
    # The overlay leaves a folder no one may read in its work folder.
    trap 'chmod -R u+rwx "$work" 2>/dev/null; rm -rf "$work"' EXIT
    namespaces=(unshare --mount --ipc --propagation private)
    if ! "${namespaces[@]}" true 2>/dev/null; then
        namespaces=(unshare --user --map-root-user --mount --ipc --propagation private)
    fi
    if ! "${namespaces[@]}" true 2>/dev/null; then
        echo "No private mount and IPC namespaces to be had here (they need root or user namespaces): the"
        echo "sensor tool and the framework's road would change the machine's settings file and /tmp, so"
        echo "only a user's road on the in-process stack is shown."
        "$build/sim/demo/stack_demo"
        exit
    fi
    status=0
    TOV_DEMO_FOLDER=$work "${namespaces[@]}" bash "$0" "$build" || status=$?
    exit "$status"
fi

work=$TOV_DEMO_FOLDER
# Folders that lie in /tmp stay reachable under their own names: each is bound into the new /tmp
# (the demo's folder and a checkout kept there).
mkdir -p "$work/tmp/tov-sim-usb" "$work/etc-upper" "$work/etc-work"
kept=()
for path in "$work" "$build"; do
    if [[ "$path" == /tmp/* ]]; then
        rest=${path#/tmp/}
        top=/tmp/${rest%%/*}
        kept+=(-e "${rest%%/*}")
        mkdir -p "$work/tmp${top#/tmp}"
        mount --rbind "$top" "$work/tmp${top#/tmp}"
    fi
done
# A settings file must exist to be covered: where the machine has none, one is made in an overlay of
# /etc whose changes stay in the demo's folder. The overlay is made where it has one too: the stack
# writes a new settings file beside the old one before it takes its place, which in /etc itself only
# root may, and an ordinary user's pairings failed.
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$work/etc-upper,workdir=$work/etc-work" /etc
[ -e /etc/TovanticPersistentData ] || : > /etc/TovanticPersistentData
: > "$work/settings"
: > "$work/tmp/settings"
mount --bind "$work/settings" /etc/TovanticPersistentData
mount --rbind "$work/tmp" /tmp
tool=$(realpath "$tool")
# The virtual sensor takes libusb's place by name, found on the library path: LD_PRELOAD cannot name
# a file on a path with a space.
preload_folder=$(dirname "$(realpath "$preload")")
preloaded() {  # the command line, run with the virtual sensor
    LD_PRELOAD=libsim_usb_preload.so LD_LIBRARY_PATH="$preload_folder${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" "$@"
}

# A virtual sensor's stored state: the state file's magic, then {u32 name length, name, u32 data
# length, data} for each value; here only the version record of a provisioned, unpaired sensor.
make_sensor() {  # directory serial minor usb-variant variant-byte capabilities
    local dir=$1 serial=$2
    mkdir -p "$dir"
    perl -e '
        my ($minor, $variantByte, $caps) = @ARGV;
        my @v = (0) x 36;
        @v[0, 4, 8, 9, 10, 11, 13, 14] = (1, 17, 4, $minor, 1, 4, 1, 0x80);
        @v[16 .. 21] = (0x44, 0x45, 0x4D, 0x4F, 0x30, $minor);
        @v[22, 23] = ($variantByte, $caps);
        my $name = "version";
        print "TOVSIMSTATE1\n", pack("V", length $name), $name, pack("V", 36), pack("C*", @v);
    ' "$3" "$5" "$6" > "$dir/$serial.state"
    printf '%s 0001 %d 1\n' "$serial" "$4" > "$dir/sensors"
}

# A run that ends otherwise than a user expects fails the demo, after the roads.
unexpected=0
run() {  # the exit status expected, the state directory, then the command line
    local expected=$1 state=$2
    shift 2
    echo "\$ sensor $*"
    local status=0
    (cd "$work" && TOV_SIM_USB_STATE="$state" preloaded timeout 120 "$tool" "$@" </dev/null) || status=$?
    echo "(exit status $status)"
    [ "$status" = "$expected" ] || { echo "(expected $expected)"; unexpected=1; }
    echo
}

echo "== The tool's version line (the end of its usage text)"
{ "$tool" || true; } | tail -n 2
echo

make_sensor "$work/s421" DEMO421 21 3 0 0
make_sensor "$work/s440" DEMO440 40 5 5 16

echo "== Any command line but setowner/resetowner with -doinit is refused"
run 1 "$work/s421" getver -doinit nowait

echo "== A 4.21 sensor, paired by password (the password is word 2, on these lines "-doinit" itself)"
run 0 "$work/s421" setowner -doinit demo -time
run 0 "$work/s421" resetowner -doinit demo -time

echo "== A 4.40 sensor, paired by keys"
run 0 "$work/s440" setowner -doinit -time
run 0 "$work/s440" resetowner -doinit -time

if [ -x "$build/sim/demo/stack_demo" ]; then
    echo "== A user's road on the in-process stack: a sensor arrives; enroll, verify and identify by swipes"
    "$build/sim/demo/stack_demo"
fi

service="$build/sim/service/tcsFPService"
framework="$build/sim/framework/framework_demo"
library="$build/wrappers/fprint/libtovkit.so"
status=$unexpected
if [ -x "$service" ] && [ -x "$framework" ] && [ -f "$library" ]; then
    echo
    echo "== A framework's road through the service process: tcsFPService runs the stack; libtovkit.so reaches it"
    # The default sensor (SIM00001, nothing listed) in the default folder, paired by the tool first as
    # a user would, with a settings file of the road's own.
    mount --bind /tmp/settings /etc/TovanticPersistentData
    echo "\$ sensor setowner -doinit"
    (cd /tmp && preloaded timeout 120 "$tool" setowner -doinit </dev/null)
    echo
    "$service" &
    service_pid=$!
    timeout 120 "$framework" "$library" /tmp/tov-sim-usb SIM00001 || status=1
    kill -TERM "$service_pid"
    wait "$service_pid" || status=1
    # What the service made in /tmp (ready file, pipes, key files) it removes again.
    left=$(ls -A /tmp | grep -v -x -e tov-sim-usb -e settings "${kept[@]}" || true)
    if [ -n "$left" ]; then
        echo "the service left objects behind: $left"
        status=1
    fi
fi
exit "$status"
