#!/usr/bin/env bash
# Installs the Debian packages that building, testing and benchmarking need, and only those that
# are missing: when everything is present it does nothing and needs no network.
#
# Boost comes only as the versioned 1.81 packages: the unversioned libboost-dev pulls in 1.74 and
# apt would then remove 1.81.
#
# The fuzz targets are built by clang 14: libclang-rt-14-dev holds its libFuzzer and sanitizer
# runtimes, llvm-14 the symbolizer that puts file and line into their reports.
#
# Arguments name further groups, for the targets that use real components beside the build:
#   package  help2man, lintian, dpkg-dev and systemd (systemd-analyze), for make package and its
#            checks
set -euo pipefail

packages=(
  g++ cmake ninja-build make pkg-config
  libboost1.81-dev
  libprotobuf-dev protobuf-compiler
  libgtest-dev libgmock-dev libbenchmark-dev
  libcli11-dev
  libssl-dev openssl
  clang-14 libclang-rt-14-dev llvm-14
)

for group in "$@"; do
  case "$group" in
    package) packages+=(help2man lintian dpkg-dev systemd) ;;
    *) echo "install-deps: no group $group" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

sudo=()
if [[ $(id -u) -ne 0 ]]; then
  sudo=(sudo)
fi

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
