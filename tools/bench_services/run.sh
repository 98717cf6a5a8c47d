#!/usr/bin/env bash
# Runs the services bench in a release build against SQLite and a throwaway PostgreSQL cluster
# (loopback only, a free port, stopped on exit). Usage: tools/bench_services/run.sh [bench args]
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset release -DHALVORN_BUILD_UI=OFF -DHALVORN_BUILD_SHELL=OFF -DHALVORN_DEVELOPMENT_BUILD=ON >/dev/null
cmake --build build/release -j2 --target bench_services

pg_bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)
dir=$(mktemp -d /tmp/halvorn-bench-pg-XXXXXX)
as_pg=()
if [ "$(id -u)" -eq 0 ]; then
  chown nobody: "$dir"
  as_pg=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fi
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cleanup() {
  "${as_pg[@]}" "$pg_bin/pg_ctl" -D "$dir/data" -m fast stop >/dev/null 2>&1 || true
  rm -rf "$dir"
}
trap cleanup EXIT
"${as_pg[@]}" "$pg_bin/initdb" -D "$dir/data" -U postgres -A trust --no-sync >/dev/null
"${as_pg[@]}" "$pg_bin/pg_ctl" -D "$dir/data" -l "$dir/log" -w start \
  -o "-p $port -c listen_addresses=127.0.0.1 -c unix_socket_directories=$dir -c max_connections=200" >/dev/null
build/release/tools/bench_services/bench_services --database-url "postgresql://postgres@127.0.0.1:$port/postgres" "$@"
