#!/bin/sh
# Run under dbus-run-session: a stand-in watcher, the application, then the menu over D-Bus.
# Usage: tray_host.sh <sni_watcher> <workdir> <vexonet> <args...>
set -u
watcher=$1 work=$2; shift 2
"$watcher" > "$work/items.txt" 2> "$work/watcher.err" &
wpid=$!
# Each wait polls for its event and gives up only after a generous limit (a hang).
for i in $(seq 600); do grep -q READY "$work/items.txt" && break; sleep 0.1; done
"$@" > "$work/app.out" 2> "$work/app.err" &
apid=$!
for i in $(seq 1200); do grep -q '^ITEM' "$work/items.txt" && break; sleep 0.1; done
line=$(grep '^ITEM' "$work/items.txt" | head -1)
sender=$(echo "$line" | cut -d' ' -f2)
item=$(echo "$line" | cut -d' ' -f3)
case "$item" in /*) path=$item ;; *) path=/StatusNotifierItem ;; esac
echo "item $sender $path"
# The rows fill in once the engines are up: read the menu until the web and mesh rows show.
for i in $(seq 1200); do
  menu=$(gdbus call --session --dest "$sender" --object-path "$path" \
    --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Menu | sed -n "s/.*objectpath '\([^']*\)'.*/\1/p")
  [ -n "$menu" ] && gdbus call --session --dest "$sender" --object-path "$menu" \
    --method com.canonical.dbusmenu.GetLayout -- 0 -1 '@as []' > "$work/layout.txt" &&
    grep -q "'label': <'Web: on" "$work/layout.txt" && grep -q "'label': <'Mesh: " "$work/layout.txt" && break
  sleep 0.1
done
echo "menu $menu"
# Each item: "(<id>, {... 'label': <'<text>'> ...}" ; print "id label" lines in order.
python3 -c "
import re,sys
t=open(sys.argv[1]).read()
for m in re.finditer(r\"\((\d+), \{([^{}]*)\}\", t):
    l=re.search(r\"'label': <'([^']*)'>\", m.group(2))
    print('entry', m.group(1), l.group(1) if l else '-')
" "$work/layout.txt"
quit=$(python3 -c "
import re,sys
t=open(sys.argv[1]).read()
for m in re.finditer(r\"\((\d+), \{([^{}]*)\}\", t):
    if \"'label': <'Quit VexoNet'>\" in m.group(2): print(m.group(1))
" "$work/layout.txt")
gdbus call --session --dest "$sender" --object-path "$menu" \
  --method com.canonical.dbusmenu.Event -- "$quit" clicked '<int32 0>' 0 > /dev/null
for i in $(seq 1200); do kill -0 $apid 2>/dev/null || break; sleep 0.1; done
if kill -0 $apid 2>/dev/null; then echo "still running"; kill -9 $apid; fi
wait $apid
echo "status $?"
kill $wpid
