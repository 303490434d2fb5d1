#!/usr/bin/env bash
# Runs ./scripts/test.sh while stress-ng keeps every core busy twice over, as a loaded
# developer machine or CI host would. stress-ng is stopped however the run ends.
# Usage: scripts/stress_test.sh [WORKERS]   (default: 2 x the number of cores)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/setup.sh" --tests "$root/scripts/packages.d/stress.list"
workers=${1:-$((2 * $(nproc)))}
case $workers in '' | *[!0-9]*) echo "stress_test: WORKERS must be a number" >&2; exit 2 ;; esac

# The timeout only ends a load whose script was killed outright.
stress-ng --cpu "$workers" --timeout 3h --quiet &
stress=$!
stop_stress() {
    kill -TERM "$stress" 2>/dev/null || true
    wait "$stress" 2>/dev/null || true
}
trap stop_stress EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

echo "stress_test: stress-ng --cpu $workers running (pid $stress)" >&2
start=$(date +%s)
rc=0
"$root/scripts/test.sh" || rc=$?
echo "stress_test: scripts/test.sh exited $rc after $(($(date +%s) - start)) s under stress-ng --cpu $workers" >&2
exit $rc
