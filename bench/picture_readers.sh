#!/usr/bin/env bash
# 5,000 clients that ask for an uploaded picture of 297 KB and never read it, on a release build
# over loopback: the server's resident memory and the kernel's TCP memory before, during and
# after the stall timeout. Run by hand from the project root: bash bench/picture_readers.sh
# (READERS=… and KB=… change the count and the picture's size; TAVI=… runs another build).
set -euo pipefail
cd "$(dirname "$0")/.."

READERS=${READERS:-5000}
KB=${KB:-297}
PORT=${PORT:-18932}

if [ -z "${TAVI:-}" ]; then
  cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVI_TESTS=OFF -DTAVI_BENCH=ON >/dev/null
  cmake --build build/bench --target tavi -j "$(nproc)" >/dev/null
  TAVI=./build/bench/tavi
fi

ulimit -n "$(ulimit -Hn)"
data=$(mktemp -d /tmp/tavi-bench-XXXXXX)
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$data"' EXIT

"$TAVI" -addr "127.0.0.1:$PORT" -data "$data" 2>"$data/server.log" &
pid=$!
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$PORT/api/health" >/dev/null && break; sleep 0.1; done

python3 bench/picture_readers.py "$PORT" "$pid" "$READERS" "$KB"
