#!/usr/bin/env bash
# Runs the confirm loop of this client, of pika and of the C client three times each, interleaved,
# against one queue bound for the loop's routing key, and prints every run and the medians.
#   bench/confirm_loop/compare.sh URL [COUNT] [SIZE]     (build the release preset first)
set -euo pipefail
cd "$(dirname "$0")/../.."
url=${1:?usage: compare.sh URL [COUNT] [SIZE]}
count=${2:-5000}
size=${3:-200}
queue=confirm_loop.compare

/usr/bin/python3 - "$url" "$queue" <<'PY'
import sys, pika
connection = pika.BlockingConnection(pika.URLParameters(sys.argv[1]))
channel = connection.channel()
channel.queue_declare(sys.argv[2], arguments={"x-max-length": 1000})
channel.queue_bind(sys.argv[2], "amq.direct", "confirm_loop")
connection.close()
PY

declare -A runs
for round in 1 2 3; do
  for client in ours pika c; do
    case $client in
      ours) line=$(build/release/bench/confirm_loop --url "$url" --exchange amq.direct --count "$count" --size "$size") ;;
      pika) line=$(/usr/bin/python3 bench/confirm_loop/pika_confirm_loop.py --url "$url" --exchange amq.direct --count "$count" --size "$size") ;;
      c) line=$(build/release/bench/c_confirm_loop --url "$url" --exchange amq.direct --count "$count" --size "$size") ;;
    esac
    echo "$client round $round: $line"
    runs[$client]+="$line"$'\n'
  done
done

echo "medians of 3 ($count messages of $size bytes):"
for client in ours pika c; do
  printf '%s' "${runs[$client]}" | python3 -c '
import statistics, sys
rows = [dict(kv.split("=") for kv in line.split()) for line in sys.stdin if line.strip()]
print(sys.argv[1] + ":", " ".join(k + "=" + str(round(statistics.median(float(r[k]) for r in rows)))
                                  for k in rows[0]))' "$client"
done

/usr/bin/python3 - "$url" "$queue" <<'PY'
import sys, pika
connection = pika.BlockingConnection(pika.URLParameters(sys.argv[1]))
connection.channel().queue_delete(sys.argv[2])
connection.close()
PY
