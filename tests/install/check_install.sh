#!/usr/bin/env bash
# Installs a build tree into a fresh prefix and uses it as an application
# developer would: a program outside the tree built with pkg-config and with
# CMake, run; the man pages; installed programs that find the installed
# libraries; and all of that again after the prefix was moved.
# The device kit's consumer (kit_consumer/ beside the library's) is built
# the same two ways.
# Usage: check_install.sh BUILD_DIR CONSUMER_DIR VERSION C_COMPILER [C_FLAGS]
set -euo pipefail
build=$1 consumer=$2 version=$3 cc=$4 cflags=${5:-}
kit_consumer=${consumer%/*}/kit_consumer
# Escaped "a<b\n", the room of a LastChange of that device, the refusal before UpnpapiInit.
kit_expected='kit 1.0.0: a&lt;b&#10; 8101 8'
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
problem() { echo "check_install: $*"; failed=1; }

cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" || { cat "$work/install.log"; exit 1; }

# $1: the consumer's folder, $2: its pkg-config package, $3: its CMake
# program, $4: what it prints, $5: the prefix, $6: its libdir, $7: its name.
# Builds it with pkg-config and with CMake and runs both.
build_consumer() {
  local dir=$1 package=$2 program=$3 expected=$4 prefix=$5 libdir=$6 name=$7 out
  # shellcheck disable=SC2046,SC2086
  if $cc $cflags "$dir/app.c" $(pkg-config --cflags --libs "$package") -Wl,-rpath,"$libdir" \
       -o "$work/$program-pc" 2>"$work/cc.log"; then
    out=$("$work/$program-pc") || problem "the pkg-config build of $name ran with status $?: $out"
    [ "$out" = "$expected" ] || problem "the pkg-config build of $name printed '$out'"
  else
    cat "$work/cc.log"
    problem "$name does not build with pkg-config from $prefix"
  fi
  rm -rf "$work/$program-cmake"
  if cmake -S "$dir" -B "$work/$program-cmake" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
       -DCMAKE_C_FLAGS="$cflags" >"$work/cmake.log" 2>&1 && cmake --build "$work/$program-cmake" >>"$work/cmake.log" 2>&1; then
    out=$("$work/$program-cmake/$program") || problem "the CMake build of $name ran with status $?: $out"
    [ "$out" = "$expected" ] || problem "the CMake build of $name printed '$out'"
  else
    cat "$work/cmake.log"
    problem "$name does not build with CMake from $prefix"
  fi
}

# $1: the prefix. Builds and runs the consumers both ways.
use_prefix() {
  local prefix=$1 pc
  pc=$(find "$prefix" -name mirqupnpapi.pc)
  [ -n "$pc" ] || { problem "no mirqupnpapi.pc under $prefix"; return; }
  export PKG_CONFIG_PATH=${pc%/*}
  local libdir named
  libdir=$(realpath "${pc%/*}/..")
  named=$(pkg-config --variable=libdir mirqupnpapi)
  [ "$(realpath -m "$named")" = "$libdir" ] || problem "the .pc names libdir $named, not $libdir"
  build_consumer "$consumer" mirqupnpapi consumer "consumer $version: 8" "$prefix" "$libdir" "the consumer"
  build_consumer "$kit_consumer" mirqupnpkit kit_consumer "$kit_expected" "$prefix" "$libdir" "the kit's consumer"
  MANPATH="$prefix/share/man" MANWIDTH=80 man -P cat UpnpkitLastChangeSet 2>/dev/null | grep -q 'moderation' ||
    problem "man UpnpkitLastChangeSet does not show the page of LastChange"

  local page
  page=$(MANPATH="$prefix/share/man" man -w UpnpapiAddDeviceEx2 2>&1) || problem "man -w UpnpapiAddDeviceEx2: $page"
  MANPATH="$prefix/share/man" MANWIDTH=80 man -P cat UpnpapiAddDeviceEx2 2>/dev/null | grep -q 'reg_list' ||
    problem "man UpnpapiAddDeviceEx2 does not show the page of the registrations"

  # The programs' own loader lists what each loads: the host's ldd knows
  # no program of another processor and would list nothing at all.
  local loader program listing name path
  loader=$(readelf -lW "$prefix/bin/upnpctl" | sed -n 's/.*Requesting program interpreter: \(.*\)]$/\1/p')
  [ -n "$loader" ] || { problem "upnpctl names no loader"; return; }
  # Under qemu with a tree of the target's libraries, the loader is there.
  [ -e "$loader" ] || loader=${QEMU_LD_PREFIX:-}$loader
  for program in "$prefix"/bin/* "$libdir"/libmirq*.so.?; do
    # Our libraries as the loader finds them, with no help from the environment.
    if ! listing=$(env -u LD_LIBRARY_PATH "$loader" --list "$program" 2>&1) || ! grep -q ' => ' <<<"$listing"; then
      problem "$loader cannot list what ${program##*/} loads: $listing"
      continue
    fi
    while read -r name path; do
      [ "$path" = "not found" ] && problem "${program##*/} does not find $name"
      [ "$path" = "not found" ] || [ "$(realpath "${path%% (*}")" = "$(realpath "$libdir/$name")" ] ||
        problem "${program##*/} loads $name from $path, not from $libdir"
    done < <(sed -n 's/^[[:space:]]*\(libmirq[^ ]*\) => \(.*\)$/\1 \2/p' <<<"$listing")
  done
  return 0
}

use_prefix "$work/prefix"
mv "$work/prefix" "$work/moved"
use_prefix "$work/moved"
[ "$failed" -eq 0 ] && echo "check_install: the prefix works where it was installed and where it was moved"
exit "$failed"
