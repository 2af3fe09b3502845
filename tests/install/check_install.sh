#!/usr/bin/env bash
# Installs the build into a scratch prefix, then builds and runs a small C program against the
# installed library twice: through pkg-config and through find_package(qxdrv).
#   check_install.sh BUILD_DIR SCRATCH_DIR C_COMPILER CMAKE
set -euo pipefail
build=$1 scratch=$2 cc=$3 cmake=$4
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$scratch"
mkdir -p "$scratch"
prefix=$scratch/prefix
"$cmake" --install "$build" --prefix "$prefix" >"$scratch/install.log"

libdir=$(dirname "$(find "$prefix" -name 'libqxdrv.so.1' -print -quit)")
for f in "$libdir/libqxdrv.so" "$libdir/libqxdrv.so.1" "$prefix/include/qxdrv.h" "$prefix/bin/qxscan" \
         "$prefix/lib/udev/rules.d/60-qxdrv.rules" "$prefix/lib/tmpfiles.d/qxdrv.conf" \
         "$libdir/pkgconfig/qxdrv.pc" \
         "$libdir/cmake/qxdrv/qxdrvConfig.cmake"; do
  [ -e "$f" ] || { echo "not installed: $f" >&2; exit 1; }
done
soname=$(objdump -p "$libdir/libqxdrv.so.1" | awk '$1 == "SONAME" {print $2}')
[ "$soname" = libqxdrv.so.1 ] || { echo "SONAME is '$soname'" >&2; exit 1; }

# A registry of its own, so the driver's log settings come from nowhere else.
export QXDRV_MACHINE_REGISTRY=$scratch/none.reg QXDRV_USER_REGISTRY=$scratch/none-user.reg

echo "== pkg-config"
flags=$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs qxdrv)
"$cc" -std=c11 -Wall -Werror "$here/consumer/consumer.c" $flags -Wl,-rpath,"$libdir" -o "$scratch/consumer-pc"
"$scratch/consumer-pc"

echo "== find_package"
"$cmake" -S "$here/consumer" -B "$scratch/consumer-build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_BUILD_RPATH="$libdir" >"$scratch/consumer-configure.log"
"$cmake" --build "$scratch/consumer-build" >"$scratch/consumer-build.log"
"$scratch/consumer-build/consumer"
