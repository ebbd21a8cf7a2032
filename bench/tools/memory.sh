#!/usr/bin/env bash
# Quendral's resident memory over the life of the process: idle, after rounds of phones
# that sign in, take the quiz and are stored, after the (shortened) forgetting, and after
# 100,000 more requests. Prints the per-round lines of bench/tools/road.mjs and one line a
# stage.
#
#   bench/tools/memory.sh [BINARY]
# BINARY is a release build (default build-bench/quendral), run in this checkout.
#   MEMORY_ROUNDS=20, MEMORY_PARTICIPANTS=500, MEMORY_FORGET_S=60 (QUENDRAL_FORGET_AFTER_S),
#   MEMORY_WAIT_S (how long to wait after the last store; MEMORY_FORGET_S + 5 by default,
#   so MEMORY_FORGET_S=86400 MEMORY_WAIT_S=65 measures a process that forgets nobody),
#   MEMORY_CPUS (the cores the server is held to, e.g. 0-3; all by default)
# Run as root: everything that listens runs in a network namespace of its own.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
binary=$(realpath "${1:-build-bench/quendral}")
rounds=${MEMORY_ROUNDS:-20}
participants=${MEMORY_PARTICIPANTS:-500}
forget=${MEMORY_FORGET_S:-60}
wait_s=${MEMORY_WAIT_S:-$((forget + 5))}
# The server starts an event loop per core it may run on, so its memory depends on them.
held=()
[ -n "${MEMORY_CPUS:-}" ] && held=(taskset -c "$MEMORY_CPUS")

if [ -z "${QUENDRAL_BENCH_INSIDE:-}" ] && [ "$(id -u)" -eq 0 ] && ip netns add "qmem$$" 2>/dev/null; then
  rc=0
  ip netns exec "qmem$$" ip link set lo up &&
    ip netns exec "qmem$$" env QUENDRAL_BENCH_INSIDE=1 "$0" "$@" || rc=$?
  ip netns del "qmem$$" || true
  exit "$rc"
fi
export QUENDRAL_DB_DIR=$root/.data/bench
work=$(mktemp -d)
server_pid=""
# Runs to its end whatever fails: a database left running would answer the next run's start
# on its socket from a namespace that run cannot reach.
cleanup() {
  set +e
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  scripts/db stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
scripts/db start >/dev/null
scripts/db sql quendral --batch -e 'TRUNCATE TABLE quendral'
set -a
# shellcheck disable=SC1091
. "$QUENDRAL_DB_DIR/db.env"
set +a
export INSTRUCTOR_USER=bench
INSTRUCTOR_PASS=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
export INSTRUCTOR_PASS

# Every phone comes from 127.0.0.1: the per-address caps and throttles would measure
# themselves, not the memory.
env -u DB_ADMIN_USER -u DB_ADMIN_PASS QUENDRAL_FORGET_AFTER_S="$forget" \
  QUENDRAL_MAX_CONNECTIONS_PER_CLIENT=0 "${held[@]}" "$binary" </dev/null >"$work/server.log" 2>&1 &
server_pid=$!
deadline=$((SECONDS + 30))
until curl -fs -o /dev/null http://127.0.0.1:8080/static/app.css; do
  if ! kill -0 "$server_pid" 2>/dev/null || ((SECONDS >= deadline)); then
    echo "memory: the server did not come up:" >&2
    cat "$work/server.log" >&2
    exit 1
  fi
  sleep 0.1
done

# Resident memory, and how much of it is the process's own (anonymous) and how much the
# pages of the binary and its libraries that were read in.
rss() {
  awk '/^VmRSS:/ {r = $2} /^RssAnon:/ {a = $2} /^RssFile:/ {f = $2}
       END {printf "%.1f MiB (anonymous %.1f, files %.1f)", r / 1024, a / 1024, f / 1024}' \
    "/proc/$server_pid/status"
}
# MEMORY_DUMP=DIR keeps, for idle and after the forgetting, the process's mappings (smaps),
# its status and the allocator's own account of its arenas (malloc_info, read through gdb).
dump() {
  [ -n "${MEMORY_DUMP:-}" ] || return 0
  mkdir -p "$MEMORY_DUMP"
  cp "/proc/$server_pid/smaps" "$MEMORY_DUMP/$1.smaps"
  cp "/proc/$server_pid/status" "$MEMORY_DUMP/$1.status"
  gdb -batch -p "$server_pid" -ex "call (void*)fopen(\"$MEMORY_DUMP/$1.malloc.xml\", \"w\")" \
    -ex 'call (int)malloc_info(0, $1)' -ex 'call (int)fclose($1)' >/dev/null 2>&1 || true
  echo "threads $(ls "/proc/$server_pid/task" | wc -l), sockets $(find "/proc/$server_pid/fd" -lname 'socket:*' | wc -l)" >"$MEMORY_DUMP/$1.counts"
  # With the C library's debugging symbols (libc6-dbg): its thresholds and each arena's top.
  gdb -batch -p "$server_pid" -x bench/tools/arenas.gdb >"$MEMORY_DUMP/$1.arenas" 2>/dev/null || true
}
echo "idle: $(rss)"
dump idle
node bench/tools/road.mjs --participants "$participants" --rounds "$rounds" --pid "$server_pid" --store 1 >"$work/road.json" || true
echo "after $((rounds * participants)) participants signed in and stored: $(rss) ($(node -e 'const r = JSON.parse(require("fs").readFileSync(process.argv[1])); console.log(`${r.completed} roads completed, ${r.failed} failed`)' "$work/road.json"))"
# The last round was stored just now: it is forgotten $forget s later. Waited out in whole
# seconds, then a little more for the sweep.
sleep "$wait_s"
echo "$wait_s s later (participants forgotten after $forget s): $(rss)"
dump forgotten
if [ -n "${MEMORY_MAPS:-}" ]; then
  # Where it is: the largest mappings by resident size, in KiB.
  awk '/^[0-9a-f]+-[0-9a-f]+ / {name = $6 == "" ? "[anon] " $1 : $6} /^Rss:/ {print $2, name}' \
    "/proc/$server_pid/smaps" | sort -rn | head -12
  grep -c '^Name:' "/proc/$server_pid/status" >/dev/null && echo "threads: $(ls "/proc/$server_pid/task" | wc -l)"
fi
wrk -t4 -c16 -d10s http://127.0.0.1:8080/ >/dev/null
wrk -t4 -c16 -d10s http://127.0.0.1:8080/static/app.css >/dev/null
echo "after 20 s of \"/\" and the static file at 16 connections: $(rss)"
