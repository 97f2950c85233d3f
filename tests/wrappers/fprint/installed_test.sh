#!/usr/bin/env bash
# Installs the build into a prefix of its own, as a framework's writer would, then builds a small C
# driver against it with pkg-config alone and runs it with the installed library. The stand-ins stay
# out of a default install.
#   installed_test.sh <build> <C compiler> <driver source> [extra compiler flags...]
set -euo pipefail
build=$1 compiler=$2 source=$3
shift 3
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
for file in bin/sensor bin/tovplug lib/libtovkit.so include/libtovkit.h lib/pkgconfig/libtovkit.pc; do
    [ -e "$prefix/$file" ] || { echo "not installed: $file"; exit 1; }
done
for file in bin/tcsFPService lib/libsim_usb_preload.so; do
    [ ! -e "$prefix/$file" ] || { echo "a stand-in installed without being asked for: $file"; exit 1; }
done
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
read -ra flags <<<"$(pkg-config --cflags --libs libtovkit)"
"$compiler" -std=c99 -Wall -Wextra -Werror -pedantic "$@" "$source" "${flags[@]}" -o "$prefix/driver"
LD_LIBRARY_PATH="$prefix/lib" "$prefix/driver"
