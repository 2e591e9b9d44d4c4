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
#   service  debootstrap, systemd-container (systemd-nspawn) and procps, for make test-service
#   nginx    nginx, for make test-nginx
#   node     nodejs and npm, for the web page's packages (make demo), unless a node and an npm
#            are on PATH already: a Node.js installed some other way brings its own npm, which
#            Debian's npm package would conflict with
#   browser  what node installs, chromium with a font for its screenshots, and nginx (a front
#            with two bridges the page resumes through), for make test-browser
set -euo pipefail

packages=(
  g++ cmake ninja-build make pkg-config
  libboost1.81-dev
  libprotobuf-dev protobuf-compiler
  libgtest-dev libgmock-dev libbenchmark-dev
  libcli11-dev
  libssl-dev openssl
  libsystemd-dev
  clang-14 libclang-rt-14-dev llvm-14
)

for group in "$@"; do
  case "$group" in
    package) packages+=(help2man lintian dpkg-dev systemd) ;;
    service) packages+=(debootstrap systemd-container procps) ;;
    nginx) packages+=(nginx) ;;
    node | browser)
      command -v node >/dev/null || packages+=(nodejs)
      command -v npm >/dev/null || packages+=(npm)
      if [[ "$group" == browser ]]; then packages+=(chromium fonts-dejavu-core nginx); fi
      ;;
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
