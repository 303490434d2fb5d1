#!/bin/sh
# Run under dbus-run-session: a stand-in status-notifier watcher, then the command given.
# Usage: with_tray_host.sh <sni_watcher> <workdir> <command> <args...>
set -u
watcher=$1 work=$2; shift 2
"$watcher" > "$work/items.txt" 2> "$work/watcher.err" &
wpid=$!
for i in $(seq 100); do grep -q READY "$work/items.txt" && break; sleep 0.1; done
"$@"
status=$?
kill $wpid
exit $status
