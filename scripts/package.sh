#!/usr/bin/env bash
# Builds the Debian package in a tree of its own (build-package, from the
# "package" preset: Release, no tests) and prints the path of the .deb on
# standard output; everything else goes to standard error.
#   CMAKE_ARGS  extra arguments for cmake, e.g.
#               -DQUILLMONT_PACKAGE_MAINTAINER='Name <mail>'
set -euo pipefail
cd "$(dirname "$0")/.."
# dpkg-dev for dpkg-shlibdeps, which computes the package's Depends; file,
# which CPack uses to find the programs to give it.
scripts/deps.sh cmake ninja-build g++ nlohmann-json3-dev dpkg-dev file >&2
# shellcheck disable=SC2086
cmake --preset package ${CMAKE_ARGS:-} >&2
cmake --build --preset package >&2
if ! log=$(cd build-package && cpack -G DEB 2>&1); then
  printf '%s\n' "$log" >&2
  exit 1
fi
printf '%s\n' "$log" >&2
deb=$(printf '%s\n' "$log" | sed -n 's/^CPack: - package: \(.*\.deb\) generated\.$/\1/p')
if [ -z "$deb" ] || [ ! -f "$deb" ]; then
  echo "cpack reported no .deb" >&2
  exit 1
fi
dpkg-deb --field "$deb" Package Version Architecture Depends >&2
echo "$deb"
