#!/usr/bin/env bash
# scripts/broker start on a port that something already listens on: it fails at once, naming the
# port and its variable, and boots nothing; the listener is this test's own.
set -euo pipefail
cd "$(dirname "$0")/../.."

listener_pid=""
trap '[[ -z "$listener_pid" ]] || kill "$listener_pid" 2>/dev/null || true' EXIT
port_file=$(mktemp)
/usr/bin/python3 -c '
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen()
open(sys.argv[1], "w").write(str(s.getsockname()[1]))
time.sleep(120)' "$port_file" &
listener_pid=$!
for _ in $(seq 100); do [[ -s "$port_file" ]] && break; sleep 0.05; done
port=$(cat "$port_file")
rm -f "$port_file"

dir=$(mktemp -d)
status=0
err=$(TELQUIST_BROKER_PORT=$port scripts/broker start "$dir" 2>&1 >/dev/null) || status=$?
want="broker: port $port (AMQP, TELQUIST_BROKER_PORT) is taken: another broker or program listens \
there; stop it, or choose free ports with TELQUIST_BROKER_PORT, _TLS_PORT, _DIST_PORT and \
_EPMD_PORT"
fail=0
[[ $status -eq 1 ]] || { echo "status $status, want 1" >&2; fail=1; }
[[ "$err" == "$want" ]] || { printf 'error:\n%s\nwant:\n%s\n' "$err" "$want" >&2; fail=1; }
[[ -z "$(ls -A "$dir")" ]] || { echo "files made in $dir" >&2; fail=1; }
rmdir "$dir"
exit $fail
