#!/bin/bash
# Builds Velserver and Velclient and runs the server on a built-in local
# setup (the demo): everything under local/ in the checkout (configuration,
# spool, log, home, export, the emulated drives, a mail folder), the
# invoking user and group, the log on standard output, in the foreground.
# Stop it with Ctrl-C.
#
# The drives are the project's drive emulator: `simulation` is on, the
# emulator's tools (cdrecord-dummy, growisofs-dummy, ...) come first on
# PATH, and its drives and media live in local/emulator: one writer with a
# blank CD-R and autoload on (every written disc moves to
# local/emulator/output/ and a fresh blank takes its place, so burn after
# burn goes through unattended) and one reader. Written discs stay from
# run to run.
#
# Accounts: local/etc/accounts is made when missing, and a demo account
# is created through the server's own newAccount the first time; its
# password is printed at every start. The demo has no mail program: a
# stand-in on the server's PATH (local/bin/mail, for the demo only) writes
# each message into local/mail/.
#
# The server checks that its writing tools can run with root rights; the
# setup passes those checks when the script runs as root. Started as root,
# the server refuses a configuration or a tool that someone other than root
# could change, so run it as root only in a checkout (and local folder and
# build) that is root's from / down.
#
# The port is 12411 unless something listens there already; then the next
# free one. The configuration local/etc/config is written afresh at every
# run.
#
# Environment (for tests and special setups): VEL_LOCAL_DIR (instead of
# local/), VEL_BUILD_DIR (instead of build/), VEL_SKIP_BUILD=1 (use the
# build as it is), VEL_PORT (first port to try), VEL_LOG_LEVEL (the
# server's logLevel, 1 unless set).
set -euo pipefail

checkout=$(cd "$(dirname "$0")/.." && pwd)
local_dir="${VEL_LOCAL_DIR:-$checkout/local}"
build_dir="${VEL_BUILD_DIR:-$checkout/build}"
mkdir -p "$local_dir"
local_dir=$(cd "$local_dir" && pwd)

if [ "${VEL_SKIP_BUILD:-0}" != 1 ]; then
  # The Debian packages the build and the tools need: installed when
  # missing and we are root, otherwise named.
  "$checkout/scripts/install-deps.sh"
  cmake -S "$checkout" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DVEL_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build_dir" --target Velserver Velclient Velemu Velverify Velverify-dummy setScheduler \
    -j"$(nproc 2>/dev/null || echo 2)"
fi
build_dir=$(cd "$build_dir" && pwd)
client="$build_dir/tools/client/Velclient"
emulator="$build_dir/tools/emulator/Velemu"

# True when something accepts connections on port $1 of this machine.
port_busy() {
  if command -v ss >/dev/null 2>&1; then
    [ -n "$(ss -Htln "sport = :$1" 2>/dev/null)" ]
  else
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
  fi
}

port=${VEL_PORT:-12411}
first_port=$port
while port_busy "$port"; do
  port=$((port + 1))
  if [ "$port" -gt $((first_port + 100)) ]; then
    echo "run-local.sh: no free port between $first_port and $((first_port + 100))" >&2
    exit 1
  fi
done

mkdir -p "$local_dir/etc" "$local_dir/spool" "$local_dir/log" "$local_dir/home" \
  "$local_dir/export" "$local_dir/default_files" "$local_dir/emulator" "$local_dir/mail" \
  "$local_dir/bin"
touch "$local_dir/etc/accounts"
# It holds the encrypted passwords: the server's user's alone.
chmod 600 "$local_dir/etc/accounts"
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
# Level 1 keeps the start banner on the screen while burns run; 4 and
# above show every tool run (VEL_LOG_LEVEL sets it).
logLevel = ${VEL_LOG_LEVEL:-1}
# Names the clients send are UTF-8 (this machine's encoding): with useUTF8
# on, a character a client sends as %E4 or %u20AC is stored as its UTF-8
# bytes, so "Müller" and "€" arrive as they were; off, codes up to 255
# would become single Latin-1 bytes and higher ones "_".
useUTF8 = on
# Emulated drives (tools/emulator): the "-dummy" tools and the verify
# program's "-dummy" variant; mkisofs goes through the emulator's front end
# so that multi-session images read the emulated medium.
simulation = on
mkisofsPath = mkisofs-dummy
# The writer keeps its blank in the tray when it is reserved; after each
# burn it ejects, and the emulator's autoload puts a fresh blank in.
ejectOnReservation = off
setSchedulerPath = $build_dir/tools/setScheduler/setScheduler
verifyPath = $build_dir/tools/verify/Velverify
CONFIG

# The mail stand-in: newAccount runs "mail -s SUBJECT ADDRESS" with the
# message on standard input; this writes it into local/mail/.
cat >"$local_dir/bin/mail" <<'MAIL'
#!/bin/sh
# Demo stand-in for the mail program: keeps each message in a file.
dir="$(dirname "$0")/../mail"
file="$dir/$(date +%Y%m%d-%H%M%S)-$$.txt"
{ echo "To: $3"; echo "Subject: $2"; echo; cat; } >"$file"
MAIL
chmod 755 "$local_dir/bin/mail"

# The emulated drives: the default set (writer 0, reader 1) on first use,
# autoload on the writer.
export VEL_EMULATOR_DIR="$local_dir/emulator"
"$emulator" autoload 0 on >/dev/null

if [ "$(id -u)" -ne 0 ]; then
  echo "run-local.sh: not root: the server will report that its writing tools cannot run" \
    "with root rights; run 'sudo $0' for a setup without configuration error" >&2
elif [ "$(stat -c %u "$local_dir/etc")" -ne 0 ] || [ "$(stat -c %u "$build_dir")" -ne 0 ]; then
  echo "run-local.sh: $local_dir/etc or $build_dir is not root's: the server started as root" \
    "will refuse its configuration or tools (see its status page)" >&2
fi

export VelserverConfig="$local_dir/etc/config"
export pidFile="$local_dir/Velserver.pid"
export PATH="$local_dir/bin:$build_dir/tools/emulator:$build_dir/tools/verify:$PATH"
"$build_dir/src/Velserver" --fg --stdout &
server=$!
# Ctrl-C reaches the server itself (same terminal); a TERM sent to this
# script is passed on.
trap 'kill -TERM "$server" 2>/dev/null' TERM
trap ':' INT

listening=0
for _ in $(seq 1 300); do
  if ! kill -0 "$server" 2>/dev/null; then break; fi
  if port_busy "$port"; then listening=1; break; fi
  sleep 0.1
done
if [ "$listening" != 1 ]; then
  echo "run-local.sh: the server did not start listening on port $port" >&2
  kill -TERM "$server" 2>/dev/null || true
  wait "$server" || true
  exit 1
fi

# The demo account, made once through newAccount; its password comes from
# the mail the stand-in kept.
account_file="$local_dir/demo-account"
if [ ! -s "$account_file" ]; then
  if "$client" -q -P "$port" account-new demo demo@localhost; then
    message=$(ls -t "$local_dir/mail"/*.txt 2>/dev/null | head -n 1)
    password=$(sed -n 's/^User: demo, Password: \([A-Za-z0-9]*\)$/\1/p' "$message")
    [ -n "$password" ] && (umask 077 && echo "demo $password" >"$account_file")
  fi
fi
demo_password=$(cut -d' ' -f2 "$account_file" 2>/dev/null || echo "?")

# $1 as the shell reads it back: in single quotes unless it is plain.
quoted() {
  case "$1" in
    *[!A-Za-z0-9_./=:-]*) printf "'%s'" "${1//\'/\'\\\'\'}" ;;
    *) printf '%s' "$1" ;;
  esac
}
q_client=$(quoted "$client")
q_emulator=$(quoted "$emulator")

cat <<INFO
------------------------------------------------------------------------
Velserver listens on port $port
  status page:     http://localhost:$port/status.html
  browser client:  http://localhost:$port/Quillon/
  configuration:   $(quoted "$local_dir/etc/config")
  demo account:    demo, password $demo_password (kept in $(quoted "$account_file"))
                   (try newAccount: $q_client -P $port account-new NAME you@example.org;
                    the mail lands in $(quoted "$local_dir/mail/"))
  burn a folder:   $q_client -P $port burn SOME/FOLDER
                   (or export VELCLIENT_PORT=$port, then: $q_client burn SOME/FOLDER)
  written discs:   $(quoted "$local_dir/emulator/output/")disc*/disc.iso
  emulated drives: VEL_EMULATOR_DIR=$(quoted "$local_dir/emulator") $q_emulator list
Stop with Ctrl-C.
------------------------------------------------------------------------
INFO

status=0
wait "$server" || status=$?
# A wait interrupted by a signal to this script: wait for the server's end.
while kill -0 "$server" 2>/dev/null; do wait "$server" || status=$?; done
exit "$status"
