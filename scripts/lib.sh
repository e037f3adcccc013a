# Helpers shared by the scripts in this directory; sourced, not run.

# This machine's Debian release (bullseye, bookworm, trixie), which decides
# a few package names.
DEBIAN_CODENAME=$(. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}") || true

# What building, testing and fuzzing need.
BUILD_PACKAGES=(g++ make cmake pkg-config libglib2.0-dev binutils)
case $DEBIAN_CODENAME in
  # Before Debian 12, dbus-daemon came in the dbus package, and clang's
  # libFuzzer in libclang-common-11-dev, which clang already depends on.
  bullseye)
    DBUS_PACKAGES=(dbus)
    FUZZ_PACKAGES=(clang llvm)
    ;;
  *)
    DBUS_PACKAGES=(dbus-daemon)
    FUZZ_PACKAGES=(clang llvm libclang-rt-dev)
    ;;
esac
TEST_PACKAGES=(libgtest-dev libgmock-dev "${DBUS_PACKAGES[@]}")

log() {
  if [ -t 2 ]; then printf '\033[1m==> %s\033[0m\n' "$*" >&2; else printf '==> %s\n' "$*" >&2; fi
}
die() { printf 'error: %s\n' "$*" >&2; exit 1; }

# Installs the Debian packages named that are missing: through apt-get
# when run as root, else by asking the user to.
ensure_packages() {
  local missing=() pkg
  command -v dpkg-query >/dev/null || die "this script expects Debian (dpkg-query not found); install the equivalents of: $*"
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}\n' "$pkg" 2>/dev/null | grep -q '^install ok installed$' ||
      missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    die "missing Debian packages: ${missing[*]}; install them with: sudo apt-get install ${missing[*]}"
  fi
  log "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null ||
    { apt-get update >/dev/null && apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null; } ||
    die "could not install: ${missing[*]}"
}

# How many jobs to build and test with.
parallel_jobs() { nproc 2>/dev/null || echo 2; }

# Configures and builds the project into $1 with the CMake options that
# follow.
build_tree() {
  local dir=$1
  shift
  log "building in $dir"
  cmake -S . -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j "$(parallel_jobs)" >/dev/null || cmake --build "$dir" -j 1
}

# Starts a private message bus in directory $1 to stand in for the system
# bus, with the configuration the tests use too, and points
# DBUS_SYSTEM_BUS_ADDRESS at it. Its pid is in BUS_PID. Run from the top of
# the tree.
start_private_bus() {
  local dir=$1
  mkdir -p "$dir/services"
  sed "s|@DIR@|$dir|g" tests/support/private-bus.conf > "$dir/bus.conf"
  dbus-daemon --config-file="$dir/bus.conf" --nofork --nosyslog --print-address=3 \
    3>"$dir/bus.address" 2>"$dir/bus.log" &
  BUS_PID=$!
  local tries=0
  until [ -s "$dir/bus.address" ]; do
    kill -0 "$BUS_PID" 2>/dev/null || die "the private bus did not start: $(cat "$dir/bus.log")"
    tries=$((tries + 1))
    [ $tries -lt 500 ] || die "the private bus did not print its address"
    sleep 0.01
  done
  DBUS_SYSTEM_BUS_ADDRESS=$(head -n 1 "$dir/bus.address")
  export DBUS_SYSTEM_BUS_ADDRESS
}
