#!/usr/bin/env bash
# An exam morning on a release build over loopback, played by bench/school_sim (see
# bench/README.md for what each scenario does and the latest figures). Every scenario gets a fresh
# data folder and its own server, which school_sim starts, seeds and (for the power cut) kills.
#
#   bash bench/exam_day.sh                      # all six scenarios
#   SCENARIOS="storm hour" bash bench/exam_day.sh
#
# Environment: SCENARIOS (storm hour slowdisk powercut ceiling watch batches starts stormslow; the
# default is the first six), STORM (1000), STORM_WINDOW (10),
# STUDENTS (2000), ARRIVAL (60 s over which the working students arrive), SECONDS_RUN (300 s
# measured), KILL_EVERY (20), CEILING_STEP (1000), CEILING_MAX (8000), CEILING_SECONDS (60),
# FSYNC_MS (10), WATCHERS (40 proctors with the live stream open), LIST_EVERY (3 s between a
# watching proctor's student list reloads), CLIENTS (200 devices sending answer batches back to back),
# STREAMS (0: proctors' live streams held open during the answer batches, with the server's threads),
# STARTS (1000 logged-in students starting at once), PORT (18932), TAVI (the server binary; default build/bench/tavi, built here),
# SERVER_CPUS (the server pinned to these CPUs with taskset, e.g. 0 for an old one-core PC; "" = all),
# BUILD (1: build the release binaries first; 0: use them as they are), OUT (a file that gets a
# copy of the tables).
set -euo pipefail
cd "$(dirname "$0")/.."

SCENARIOS=${SCENARIOS:-storm hour slowdisk powercut ceiling watch}
STORM=${STORM:-1000}
STORM_WINDOW=${STORM_WINDOW:-10}
STUDENTS=${STUDENTS:-2000}
ARRIVAL=${ARRIVAL:-60}
SECONDS_RUN=${SECONDS_RUN:-300}
KILL_EVERY=${KILL_EVERY:-20}
CEILING_STEP=${CEILING_STEP:-1000}
CEILING_MAX=${CEILING_MAX:-8000}
CEILING_SECONDS=${CEILING_SECONDS:-60}
FSYNC_MS=${FSYNC_MS:-10}
WATCHERS=${WATCHERS:-40}
LIST_EVERY=${LIST_EVERY:-3}
CLIENTS=${CLIENTS:-200}
STREAMS=${STREAMS:-0}
STARTS=${STARTS:-1000}
PORT=${PORT:-18932}
TAVI=${TAVI:-build/bench/tavi}
BUILD=${BUILD:-1}
OUT=${OUT:-/dev/null}
SERVER_CPUS=${SERVER_CPUS:-}

if [ "$BUILD" = 1 ]; then
  cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVI_TESTS=OFF -DTAVI_BENCH=ON >/dev/null
  cmake --build build/bench --target tavi school_sim slow_fsync -j 1 >/dev/null
fi
sim=build/bench/bench/school_sim
slow=$(pwd)/build/bench/bench/libslow_fsync.so

# Thousands of phones: one descriptor each on both sides, and one thread each in the simulator.
ulimit -n 65536 2>/dev/null || ulimit -n 16384
ulimit -u unlimited 2>/dev/null || true

run() {
  local name=$1
  shift
  local data
  data=$(mktemp -d /tmp/tavi-exam-day-XXXXXX)
  echo
  echo "## $name ($(date '+%Y-%m-%d %H:%M'), load average $(cut -d' ' -f1-3 /proc/loadavg))"
  local rc=0
  local pin=()
  [ -z "$SERVER_CPUS" ] || pin=(-server-cpus "$SERVER_CPUS")
  SLOW_FSYNC_MS=$FSYNC_MS "$sim" -tavi "$TAVI" -data "$data" -port "$PORT" "${pin[@]}" "$@" || rc=$?
  rm -rf "$data"
  [ "$rc" = 0 ] || echo "($name: school_sim exit status $rc)"
}

for s in $SCENARIOS; do
  case $s in
    storm) run "1. Start storm" -scenario storm -students "$STORM" -window "$STORM_WINDOW" ;;
    stormslow) run "1b. Start storm (fsync + ${FSYNC_MS} ms)" -scenario storm -students "$STORM" -window "$STORM_WINDOW" \
      -preload "$slow" ;;
    hour) run "2. Exam hour" -scenario hour -students "$STUDENTS" -window "$ARRIVAL" -seconds "$SECONDS_RUN" ;;
    slowdisk) run "3. Slow disk (fsync + ${FSYNC_MS} ms)" -scenario hour -students "$STUDENTS" -window "$ARRIVAL" \
      -seconds "$SECONDS_RUN" -preload "$slow" ;;
    powercut) run "4. Power cut (SIGKILL every ${KILL_EVERY} s)" -scenario powercut -students "$STUDENTS" \
      -window "$ARRIVAL" -seconds "$SECONDS_RUN" -kill-every "$KILL_EVERY" ;;
    ceiling) run "5. Ceiling" -scenario ceiling -students "$CEILING_MAX" -step "$CEILING_STEP" -window "$ARRIVAL" \
      -seconds "$CEILING_SECONDS" ;;
    watch) run "6. Proctors watching" -scenario watch -students "$STUDENTS" -window "$ARRIVAL" -seconds "$SECONDS_RUN" \
      -watchers "$WATCHERS" -list-every "$LIST_EVERY" ;;
    batches) run "7. Answer batches from ${CLIENTS} devices" -scenario batches -students "$STUDENTS" -window "$ARRIVAL" \
      -seconds "$SECONDS_RUN" -clients "$CLIENTS" -streams "$STREAMS" ;;
    starts) run "8. ${STARTS} starts at once" -scenario starts -students "$STARTS" -window "$ARRIVAL" ;;
    *) echo "unknown scenario $s" >&2; exit 2 ;;
  esac
done 2>&1 | tee -a "$OUT"
