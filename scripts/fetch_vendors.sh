#!/usr/bin/env bash
# Re-fetches the font files of fonts/ from their npm packages (SIL Open Font License 1.1).
# Usage: scripts/fetch_vendors.sh   (needs npm, tar and the npm registry)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dest="$here/fonts"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$dest"

# package@version  file-in-package  target-name  licence-name
fetch() {
  local pkg=$1 src=$2 dst=$3 lic=$4
  (cd "$work" && npm pack --silent "$pkg" >/dev/null)
  local tgz
  tgz=$(ls "$work"/*.tgz | head -n1)
  mkdir -p "$work/x"
  tar -xzf "$tgz" -C "$work/x"
  install -m 0644 "$work/x/package/$src" "$dest/$dst"
  install -m 0644 "$work/x/package/LICENSE_FONT" "$dest/$lic"
  rm -rf "$work/x" "$tgz"
  echo "fetch_vendors: $dst from $pkg"
}

fetch @expo-google-fonts/space-mono@0.4.2 400Regular/SpaceMono_400Regular.ttf SpaceMono-Regular.ttf OFL-SpaceMono.txt
fetch @expo-google-fonts/space-mono@0.4.2 700Bold/SpaceMono_700Bold.ttf SpaceMono-Bold.ttf OFL-SpaceMono.txt
fetch @expo-google-fonts/noto-emoji@0.4.7 400Regular/NotoEmoji_400Regular.ttf NotoEmoji-Regular.ttf OFL-NotoEmoji.txt
fetch @expo-google-fonts/caveat@0.4.2 400Regular/Caveat_400Regular.ttf Caveat-Regular.ttf OFL-Caveat.txt

# The display face leaves these punctuation marks to the fallback glyph; say so when it changes.
if command -v fc-query >/dev/null; then
  fc-query --format='%{charset}\n' "$dest/Caveat-Regular.ttf" | grep -q '2013-2014' ||
    echo "fetch_vendors: warning: Caveat-Regular.ttf lost its dashes" >&2
fi
# Symbols and the currency glyph come from Debian's fonts-symbola (scripts/packages.d/build.txt).
[ -r /usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf ] ||
  echo "fetch_vendors: note: install fonts-symbola for the symbol glyphs" >&2
