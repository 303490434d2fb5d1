#!/usr/bin/env bash
# Builds the Debian package vexonet_<version>_<arch>.deb from a Release build with Debian's
# hardening flags, into build-package/ (or the folder given). Prints only the package's path
# on standard output; the build's progress goes to standard error.
#   scripts/package.sh [out-dir]
# VEXONET_PKG_BUILD names another build folder; VEXONET_PKG_JOBS the parallel jobs.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/setup.sh" >&2
build=${VEXONET_PKG_BUILD:-$root/build-package}
mkdir -p "${1:-$build}"
out=$(cd "${1:-$build}" && pwd)
jobs=${VEXONET_PKG_JOBS:-$(nproc)}
umask 022
# dpkg-buildflags maps the working folder out of the debug paths.
cd "$root"

export DEB_BUILD_MAINT_OPTIONS=hardening=+all
# The binaries ship stripped, so no debug information is compiled; the level is Debian's -O2
# (Release's own flags keep only -DNDEBUG below).
export DEB_CFLAGS_MAINT_STRIP=-g DEB_CXXFLAGS_MAINT_STRIP=-g
cppflags=$(dpkg-buildflags --get CPPFLAGS)
cflags="$cppflags $(dpkg-buildflags --get CFLAGS)"
cxxflags="$cppflags $(dpkg-buildflags --get CXXFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVEXONET_TESTS=OFF -DVEXONET_BENCH=OFF \
    -DCMAKE_C_FLAGS_RELEASE=-DNDEBUG -DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG \
    -DVEXONET_DEV_DIR= -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cxxflags" \
    -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" >/dev/null
cmake --build "$build" -j "$jobs" >&2

stage=$build/stage
rm -rf "$stage"
DESTDIR=$stage cmake --install "$build" --strip >/dev/null
# Stripped the way Debian's own packages are: no compiler notes left in the binaries.
find "$stage/usr/bin" "$stage/usr/lib" -type f -exec strip --remove-section=.comment --remove-section=.note {} +

# What Debian adds: copyright and changelog, compressed manual pages.
deb=$root/packaging/debian
doc=$stage/usr/share/doc/vexonet
install -d "$doc"
install -m 644 "$deb/copyright" "$doc/copyright"
gzip -9n <"$build/packaging/changelog" >"$doc/changelog.gz"
chmod 644 "$doc/changelog.gz"
gzip -9n "$stage"/usr/share/man/man1/*.1

# Control data: Depends from the shared libraries the binaries link, and the sizes.
work=$build/debian-meta
rm -rf "$work"
install -d "$work/debian" "$stage/DEBIAN"
cp "$deb/control" "$build/packaging/changelog" "$work/debian/"
elves=()
while IFS= read -r f; do elves+=("$f"); done < <(find "$stage/usr/bin" "$stage/usr/lib" -type f | sort)
(cd "$work" && dpkg-shlibdeps -Tdebian/substvars "${elves[@]}")
(cd "$work" && dpkg-gencontrol -Tdebian/substvars -fdebian/files -P"$stage")
install -m 755 "$deb/prerm" "$stage/DEBIAN/prerm"
install -m 644 "$deb/triggers" "$stage/DEBIAN/triggers"
(cd "$stage" && find usr -type f | LC_ALL=C sort | xargs -d '\n' md5sum >DEBIAN/md5sums)
chmod 644 "$stage/DEBIAN/md5sums" "$stage/DEBIAN/control"

version=$(dpkg-parsechangelog -l "$build/packaging/changelog" -S Version)
arch=$(dpkg --print-architecture)
pkg=$out/vexonet_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$stage" "$pkg" >/dev/null
echo "$pkg"
