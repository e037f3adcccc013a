#!/bin/sh
# Checks what the built plug-in shows the world: exactly the five entry
# points that plugin/exports.map lists, only the GLib and C/C++ runtime libraries, and that it stays
# resident once loaded. With --sanitized, the sanitizer runtimes may be
# linked too.
set -eu
lib=$1
sanitized=${2:-}
status=0

# The names the linker's version script makes global, the one list of them.
exports=$(dirname "$0")/../plugin/exports.map
exported=$(nm -D --defined-only "$lib" | awk '{ print $3 }' | sort)
expected=$(sed -n '/global:/,/local:/{s/^[[:space:]]*\([A-Za-z_][A-Za-z0-9_]*\);.*/\1/p}' "$exports" | sort)
[ -n "$expected" ] || { echo "no global names found in $exports"; exit 1; }
if [ "$exported" != "$expected" ]; then
  echo "exported symbols differ:"
  printf 'expected:\n%s\nfound:\n%s\n' "$expected" "$exported"
  status=1
fi

for needed in $(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
  case $needed in
    libglib-2.0.so.*|libgobject-2.0.so.*|libgio-2.0.so.*|libc.so.*|libm.so.*|libstdc++.so.*|libgcc_s.so.*) ;;
    # The C library's dynamic loader: on arm64 and armhf, built with
    # -fstack-protector-strong as Debian builds it, the stack guard is
    # ld.so's __stack_chk_guard.
    ld-linux*.so.*) ;;
    libasan.so.*|libubsan.so.*|libtsan.so.*) [ "$sanitized" = --sanitized ] || { echo "unexpected library dependency: $needed"; status=1; } ;;
    *) echo "unexpected library dependency: $needed"; status=1 ;;
  esac
done

if ! readelf -d "$lib" | grep -q 'Flags:.*NODELETE'; then
  echo "the library is not linked with -z nodelete"
  status=1
fi
exit $status
