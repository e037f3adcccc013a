# shellcheck shell=bash disable=SC2034 # the package lists are for the scripts that source this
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
TEST_PACKAGES=(libgtest-dev libgmock-dev libglibmm-2.4-dev spin "${DBUS_PACKAGES[@]}")

# A step's message; in CI, with the time of day, so that a log shows where
# its time went.
log() {
  local when=''
  [ "${CI:-}" != true ] || when="[$(date +%T)] "
  if [ -t 2 ]; then printf '\033[1m==> %s%s\033[0m\n' "$when" "$*" >&2; else printf '==> %s%s\n' "$when" "$*" >&2; fi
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
  export DEBIAN_FRONTEND=noninteractive
  local lock updated=''
  apt_lock lock
  if package_lists_stale "${missing[@]}"; then
    update_package_lists
    updated=1
  fi
  log "installing ${missing[*]}"
  # Lists of the day before may name a version the archive has replaced
  # since: then with lists of now.
  until apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=600 "${missing[@]}" >/dev/null; do
    [ -z "$updated" ] || die "could not install: ${missing[*]}"
    update_package_lists
    updated=1
  done
  exec {lock}>&-
}

update_package_lists() {
  log "updating the package lists (apt-get update)"
  apt-get update >/dev/null || die "apt-get update failed; check this machine's apt sources and network"
}

# Takes the lock that these scripts' package installs share, into the
# variable named $1 (a descriptor, to close when done): one install at a
# time of theirs, as CI runs some side by side. Each apt-get install waits
# for another program's install to end too (DPkg::Lock::Timeout).
apt_lock() {
  local -n descriptor=$1
  exec {descriptor}>/var/lock/audio-service-plugin-audiod-apt.lock
  flock "$descriptor"
}

# True when the package lists are missing, were fetched more than a day
# ago (apt dates the files as the archive does, so their change time
# tells), or know no candidate for one of the packages named (a fresh
# machine has none).
package_lists_stale() {
  local pkg
  [ -n "$(find /var/lib/apt/lists -maxdepth 1 -name '*_Packages*' -cmin -1440 -print -quit 2>/dev/null)" ] ||
    return 0
  for pkg in "$@"; do
    grep -q '^  Candidate: [^(]' <<<"$(apt-cache policy "$pkg" 2>/dev/null)" || return 0
  done
  return 1
}

# Makes programs of Debian architecture $1 (arm64, armhf) run here, under
# qemu-user through binfmt_misc: installs qemu-user-static, mounts
# binfmt_misc and registers the package's handler when they are missing.
# Needs root.
ensure_emulation() {
  local arch=$1 name
  case $arch in
    arm64) name=qemu-aarch64 ;;
    armhf) name=qemu-arm ;;
    *) die "unknown architecture '$arch': give arm64 or armhf" ;;
  esac
  ensure_packages qemu-user-static arch-test
  local binfmt=/proc/sys/fs/binfmt_misc
  if [ ! -e "$binfmt/register" ]; then
    mount -t binfmt_misc binfmt_misc "$binfmt" 2>/dev/null ||
      die "binfmt_misc cannot be used here (it is not mounted and mounting it failed: a container needs it from its host), so $arch programs cannot run; run this on a machine or in a privileged container"
  fi
  if [ ! -e "$binfmt/$name" ]; then
    log "registering qemu-user's binfmt_misc handler for $arch"
    # The package's own handler, with the flag that opens the interpreter
    # now, so that it also runs inside chroots.
    cat "/usr/lib/binfmt.d/$name.conf" > "$binfmt/register" 2>/dev/null ||
      die "binfmt_misc cannot be used here (registering $name failed), so $arch programs cannot run"
  fi
  grep -qx enabled "$binfmt/$name" ||
    die "binfmt_misc cannot be used here: the $name handler is disabled (echo 1 > $binfmt/$name enables it)"
  grep -q '^flags:.*F' "$binfmt/$name" ||
    die "binfmt_misc cannot be used here: the $name handler lacks the F flag that chroots need (remove it: echo -1 > $binfmt/$name, and run this again)"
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
