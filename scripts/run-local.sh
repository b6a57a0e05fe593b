#!/bin/bash
# Builds Velserver and runs it on a built-in local setup: a configuration
# under local/ in the checkout (spool, log, home, export and default files
# there too), the invoking user and group, the log on standard output, in
# the foreground. Stop it with Ctrl-C.
#
# The drives are the project's drive emulator: `simulation` is on, the
# emulator's tools (cdrecord-dummy, growisofs-dummy, ...) come first on
# PATH, and its drives and media live in local/emulator (a writer with a
# blank CD-R and a reader at first). Change them while the server runs with
#   VEL_EMULATOR_DIR=local/emulator build/tools/emulator/Velemu list
# Written discs stay in local/emulator from run to run.
#
# The server checks that its writing tools can run with root rights; the
# setup passes those checks when the script runs as root.
#
# The port is 12411 unless something listens there already; then the next
# free one. The configuration local/etc/config is written afresh at every
# run.
set -euo pipefail

checkout=$(cd "$(dirname "$0")/.." && pwd)
local_dir="$checkout/local"
build_dir="$checkout/build"

# The Debian packages the build and the tools need: installed when missing
# and we are root, otherwise named.
"$checkout/scripts/install-deps.sh"

cmake -S "$checkout" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DVEL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build_dir" --target Velserver Velemu Velverify setScheduler -j"$(nproc 2>/dev/null || echo 2)"

# True when something accepts connections on port $1 of this machine.
port_busy() {
  if command -v ss >/dev/null 2>&1; then
    [ -n "$(ss -Htln "sport = :$1" 2>/dev/null)" ]
  else
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
  fi
}

port=12411
while port_busy "$port"; do
  port=$((port + 1))
  if [ "$port" -gt 12511 ]; then
    echo "run-local.sh: no free port between 12411 and 12511" >&2
    exit 1
  fi
done

mkdir -p "$local_dir/etc" "$local_dir/spool" "$local_dir/log" "$local_dir/home" \
  "$local_dir/export" "$local_dir/default_files" "$local_dir/emulator"
cat >"$local_dir/etc/config" <<CONFIG
# Local setup written by scripts/run-local.sh; rewritten at every run.
portNo = $port
user = $(id -un)
group = $(id -gn)
spoolDir = $local_dir/spool
logDir = $local_dir/log
homeDir = $local_dir/home
exportDir = $local_dir/export
defaultFilesDir = $local_dir/default_files
logLevel = 4
# Emulated drives (tools/emulator): the "-dummy" tools and the verify
# program's "-dummy" variant; mkisofs goes through the emulator's front end
# so that multi-session images read the emulated medium.
simulation = on
mkisofsPath = mkisofs-dummy
setSchedulerPath = $build_dir/tools/setScheduler/setScheduler
verifyPath = $build_dir/tools/verify/Velverify
CONFIG

if [ "$(id -u)" -ne 0 ]; then
  echo "run-local.sh: not root: the server will report that its writing tools cannot run" \
    "with root rights; run 'sudo $0' for a setup without configuration error" >&2
fi

echo "Velserver listens on port $port (configuration $local_dir/etc/config," \
  "emulated drives in $local_dir/emulator)"
export VelserverConfig="$local_dir/etc/config"
export pidFile="$local_dir/Velserver.pid"
export VEL_EMULATOR_DIR="$local_dir/emulator"
export PATH="$build_dir/tools/emulator:$build_dir/tools/verify:$PATH"
exec "$build_dir/src/Velserver" --fg --stdout
