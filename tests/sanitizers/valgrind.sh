#!/bin/sh
# Runs a test program under valgrind's memcheck: any memory error, and any
# definite or indirect leak, fails it. GLib's own one-time allocations are
# suppressed with the suppressions GLib ships.
here=$(dirname "$0")
export G_SLICE=always-malloc G_DEBUG=gc-friendly
exec valgrind --quiet --error-exitcode=99 --num-callers=40 \
  --leak-check=full --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect \
  --suppressions=/usr/share/glib-2.0/valgrind/glib.supp \
  --suppressions="$here/valgrind.supp" \
  "$@"
