#!/bin/sh
# Checks what the built plug-in shows the world: exactly its five entry
# points, only the GLib and C/C++ runtime libraries, and that it stays
# resident once loaded. With --sanitized, the sanitizer runtimes may be
# linked too.
set -eu
lib=$1
sanitized=${2:-}
status=0

exported=$(nm -D --defined-only "$lib" | awk '{ print $3 }' | sort)
expected=$(printf '%s\n' __plugin_init dbusclient_call_settings_updated \
  dbusclient_get_audiod_on_bus dbusclient_watch_audiod_bus_name plugin_init | sort)
if [ "$exported" != "$expected" ]; then
  echo "exported symbols differ:"
  printf 'expected:\n%s\nfound:\n%s\n' "$expected" "$exported"
  status=1
fi

for needed in $(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
  case $needed in
    libglib-2.0.so.*|libgobject-2.0.so.*|libgio-2.0.so.*|libc.so.*|libm.so.*|libstdc++.so.*|libgcc_s.so.*) ;;
    libasan.so.*|libubsan.so.*|libtsan.so.*) [ "$sanitized" = --sanitized ] || { echo "unexpected library dependency: $needed"; status=1; } ;;
    *) echo "unexpected library dependency: $needed"; status=1 ;;
  esac
done

if ! readelf -d "$lib" | grep -q 'Flags:.*NODELETE'; then
  echo "the library is not linked with -z nodelete"
  status=1
fi
exit $status
