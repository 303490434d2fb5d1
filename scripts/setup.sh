#!/usr/bin/env bash
# Installs the Debian packages that are missing from scripts/packages.d/build.txt (what the
# build needs); with --tests also from every other scripts/packages.d/*.txt (what the tests
# need), and from any list files named as arguments. Idempotent and quiet when everything
# is present.
#   scripts/setup.sh [--tests] [list-file...]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
lists=("$here/packages.d/build.txt")
if [ "${1:-}" = --tests ]; then
  shift
  lists=("$here"/packages.d/*.txt)
fi
missing=()
while IFS= read -r pkg; do
  [ -n "$pkg" ] || continue
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done < <(cat "${lists[@]}" "$@" | sed -e 's/#.*//' -e 's/[[:space:]]//g' | sort -u)
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
