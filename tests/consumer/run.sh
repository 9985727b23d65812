#!/bin/sh
# Installs a build of brenvold_dat into a temporary prefix, builds the consumer project against
# it with find_package, and checks what the consumer reads from a sample archive made by the tool.
#
# usage: run.sh CMAKE BUILD_DIR CONSUMER_SOURCE_DIR CXX_COMPILER GENERATOR
set -eu

cmake=$1
build=$2
source=$3
cxx=$4
generator=$5

work=$(mktemp -d /tmp/brenvold-consumer-XXXXXX)
trap 'rm -rf "$work"' EXIT

"$cmake" --install "$build" --prefix "$work/prefix" >"$work/install.log" || {
    cat "$work/install.log"
    exit 1
}
test -f "$work/prefix/include/brenvold_dat/brenvold_dat.hpp"

"$cmake" -S "$source" -B "$work/build" -G "$generator" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_PREFIX_PATH="$work/prefix" >"$work/configure.log" 2>&1 || {
    cat "$work/configure.log"
    exit 1
}
"$cmake" --build "$work/build" >"$work/build.log" 2>&1 || {
    cat "$work/build.log"
    exit 1
}

# The installed tool makes the archive; the consumer must list exactly the ids the tool lists.
tool="$work/prefix/bin/brenvold-dat"
"$tool" sample "$work/sample.dat" --profile small --seed 3 2>/dev/null
"$work/build/consumer" "$work/sample.dat" >"$work/consumer.out"
"$tool" ls "$work/sample.dat" | tail -n +2 | cut -d' ' -f1 >"$work/tool.ids"
grep '^0x' "$work/consumer.out" >"$work/consumer.ids"
if ! cmp -s "$work/tool.ids" "$work/consumer.ids"; then
    echo "the consumer's ids differ from the tool's:"
    diff "$work/tool.ids" "$work/consumer.ids" || true
    exit 1
fi
grep -E '^region 0x13[0-9A-F]{6} [0-9]+ terrain descriptors$' "$work/consumer.out"
echo "consumer built against the installed package and read $(wc -l <"$work/consumer.ids") ids"
