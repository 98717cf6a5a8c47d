#!/usr/bin/env bash
# Runs the services bench in a release build against SQLite and a throwaway PostgreSQL primary
# with a streaming replica (loopback only, free ports, both stopped on exit).
# Usage: tools/bench_services/run.sh [bench args, e.g. --rows 1000000 --seconds 5]
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALVORN_DEVELOPMENT_BUILD=ON \
  -DHALVORN_BUILD_SHELL=OFF -DHALVORN_BUILD_UI=OFF -DHALVORN_BUILD_TESTS=OFF >/dev/null
cmake --build build/bench -j2 --target bench_services

pg_bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)
dir=$(mktemp -d /tmp/halvorn-bench-pg-XXXXXX)
as_pg=()
if [ "$(id -u)" -eq 0 ]; then
  chown nobody: "$dir"
  as_pg=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fi
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
primary_port=$(free_port)
replica_port=$(free_port)
cleanup() {
  for d in replica primary; do
    "${as_pg[@]}" "$pg_bin/pg_ctl" -D "$dir/$d" -m fast stop >/dev/null 2>&1 || true
  done
  rm -rf "$dir"
}
trap cleanup EXIT
# Buffers that hold the million known digests and their index, as a server sized for its data.
start() { # data folder, port
  "${as_pg[@]}" "$pg_bin/pg_ctl" -D "$dir/$1" -l "$dir/$1.log" -w start \
    -o "-p $2 -c listen_addresses=127.0.0.1 -c unix_socket_directories=$dir -c max_connections=200 -c shared_buffers=512MB" >/dev/null
}
"${as_pg[@]}" "$pg_bin/initdb" -D "$dir/primary" -U postgres -A trust --no-sync >/dev/null
start primary "$primary_port"
# The replica streams from the primary (initdb's trust rules admit replication on loopback).
"${as_pg[@]}" "$pg_bin/pg_basebackup" -h 127.0.0.1 -p "$primary_port" -U postgres -D "$dir/replica" -R -X stream --no-sync --checkpoint=fast
start replica "$replica_port"
pids="$(head -1 "$dir/primary/postmaster.pid"),$(head -1 "$dir/replica/postmaster.pid")"
build/bench/tools/bench_services/bench_services \
  --database-url "postgresql://postgres@127.0.0.1:$primary_port/postgres" \
  --replica-url "postgresql://postgres@127.0.0.1:$replica_port/postgres" \
  --postgres-pids "$pids" "$@"
