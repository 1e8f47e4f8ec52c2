#!/usr/bin/env bash
# Exam-morning load on a release build over loopback:
#   1. 200 students log in at once (bcrypt cost 8 bounds this: compare with 200 x the cost-8 hash
#      time divided by the cores);
#   2. 2,000 idle keep-alive connections stay open while 50 clients hammer GET /api/student/me
#      with valid tokens.
# Prints the login time, requests/s and latency percentiles, and the server's peak threads and
# peak resident memory. Run by hand from the project root: bash bench/student_me.sh
set -euo pipefail
cd "$(dirname "$0")/.."

IDLE=${IDLE:-2000}
CLIENTS=${CLIENTS:-50}
SECONDS_RUN=${SECONDS_RUN:-15}
LOGINS=${LOGINS:-200}
PORT=${PORT:-18931}

cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVI_TESTS=OFF -DTAVI_BENCH=ON >/dev/null
cmake --build build/bench --target tavi http_load -j "$(nproc)" >/dev/null

ulimit -n 16384
data=$(mktemp -d /tmp/tavi-bench-XXXXXX)
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$data"' EXIT

./build/bench/tavi -addr "127.0.0.1:$PORT" -data "$data" 2>"$data/server.log" &
pid=$!
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$PORT/api/health" >/dev/null && break; sleep 0.1; done

# The students, with a real cost-8 hash of "bench123" (made once with the system's crypt).
hash='$2b$08$wWHklypCi6ckuOc451s8leNSeXK7xAczFBWKqD2XFMzvX5DwJpOeK'
{
  echo "BEGIN;"
  for i in $(seq 1 "$LOGINS"); do
    i=$(printf '%03d' "$i")
    echo "INSERT INTO students (participant_no, name, class_name, password_hash, created_at) VALUES ('B$i', 'Siswa $i', 'IX-1', '$hash', 0);"
  done
  echo "INSERT INTO students (participant_no, name, class_name, password_hash, created_at) VALUES ('X1', 'Siswa X', 'IX-1', '$hash', 0);"
  echo "COMMIT;"
} | sqlite3 -cmd ".timeout 5000" "$data/tavi.db"

# Threads released together by a barrier; spawning a curl per login would time the shell instead.
python3 bench/logins.py "$PORT" "$LOGINS"

# One more session for the load run (every student may hold one).
curl -s -o "$data/login.json" -H 'Content-Type: application/json' \
  -d "{\"participant_no\":\"X1\",\"password\":\"bench123\"}" "http://127.0.0.1:$PORT/api/student/login"
token=$(sed -E 's/.*"token":"([^"]+)".*/\1/' "$data/login.json")

peak_threads=0
sample() {
  while kill -0 "$pid" 2>/dev/null; do
    t=$(awk '/^Threads:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
    [ "${t:-0}" -gt "$peak_threads" ] && peak_threads=$t && echo "$t" >"$data/peak_threads"
    sleep 0.2
  done
}
sample &
sampler=$!

./build/bench/bench/http_load -url "http://127.0.0.1:$PORT/api/student/me" -H "Authorization: Bearer $token" \
  -idle "$IDLE" -c "$CLIENTS" -d "$SECONDS_RUN"

echo "server: peak threads $(cat "$data/peak_threads" 2>/dev/null || echo '?'), peak RSS $(awk '/^VmHWM:/ {print $2, $3}' "/proc/$pid/status")"
kill "$sampler" 2>/dev/null || true
