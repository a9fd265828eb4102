#!/usr/bin/env bash
# Makes the tree that the Linux cross builds take as VAVAVO_CROSS_ROOT (see cmake/linux-cross.cmake):
# zlib's runtime and development files for the target, taken from Debian's own .deb files, and
# GoogleTest built for the target from /usr/src/googletest (libgtest-dev).
#   .ci/cross-deps.sh TRIPLE DEBIAN_ARCH TREE
# The .deb files are fetched with apt under a private configuration (its own package lists for
# the target architecture, no dpkg database), so the machine's package state is not changed and
# no foreign architecture is added. A tree that was completed before is kept.
set -euo pipefail
triple="$1" arch="$2" tree="$3"
root="$(cd "$(dirname "$0")/.." && pwd)"
[ -e "$tree/.complete" ] && exit 0
rm -rf "$tree"
mkdir -p "$tree"
tree="$(cd "$tree" && pwd)"

apt_dir="$tree/.apt"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/debs"
apt_private=(-o "APT::Architecture=$arch" -o "APT::Architectures::=$arch"
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
  -o "Dir::State::status=/dev/null" -o "APT::Sandbox::User=root")
timeout 300 apt-get "${apt_private[@]}" -qq update
(cd "$apt_dir/debs" && timeout 300 apt-get "${apt_private[@]}" -qq download "zlib1g:$arch" "zlib1g-dev:$arch")
for deb in "$apt_dir"/debs/*.deb; do dpkg-deb -x "$deb" "$tree"; done
# Debian's directory for the architecture (i386-linux-gnu for the i686 compiler). The runtime
# library lies in lib/, and the development link points at it by absolute name.
multiarch="$(basename "$(dirname "$(find "$tree/usr/lib" -name libz.a | head -n1)")")"
if [ -d "$tree/lib/$multiarch" ]; then
  mv "$tree/lib/$multiarch"/* "$tree/usr/lib/$multiarch/"
  rm -rf "$tree/lib"
fi
ln -sfn libz.so.1 "$tree/usr/lib/$multiarch/libz.so"
[ -e "$tree/usr/include/zlib.h" ] && [ -e "$tree/usr/lib/$multiarch/libz.so" ] || {
  echo "zlib for $arch was not found in the downloaded packages" >&2
  exit 1
}

cmake -S /usr/src/googletest -B "$tree/.gtest-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$triple.cmake" -DCMAKE_INSTALL_PREFIX="$tree/usr" \
  -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON >/dev/null
cmake --build "$tree/.gtest-build" -j2 >/dev/null
cmake --install "$tree/.gtest-build" >/dev/null
rm -rf "$tree/.gtest-build" "$apt_dir"
touch "$tree/.complete"
