#!/usr/bin/env bash
# The end-to-end benchmark (e2e_bench.py) against a throwaway broker of its own, unless
# TELQUIST_AMQP_URL names one. Build the release preset first. Arguments go to e2e_bench.py.
set -euo pipefail
cd "$(dirname "$0")/../.."
if [[ -z "${TELQUIST_AMQP_URL:-}" ]]; then
  broker_dir=$(mktemp -d /tmp/telquist-bench-broker.XXXXXX)
  trap 'scripts/broker stop "$broker_dir" >/dev/null 2>&1 || true' EXIT
  scripts/broker start "$broker_dir" >/dev/null
  eval "$(scripts/broker env "$broker_dir")"
fi
PYTHONDONTWRITEBYTECODE=1 PYTHONPATH=tests /usr/bin/python3 bench/e2e/e2e_bench.py "$@"
