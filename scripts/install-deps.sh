#!/usr/bin/env bash
# Installs, from Debian 12's packages, everything the builds, tests, fuzzing, static checks
# and benchmarks need. Installs only what is missing; as a user other than root it asks for
# root through sudo.
set -euo pipefail
packages=(
    cmake ninja-build g++ make git python3 jq
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    libtoml11-dev libcli11-dev libutfcpp-dev libzydis-dev libssl-dev nlohmann-json3-dev
    mingw-w64 g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine wine64
    clang clang-tidy clang-format libclang-rt-14-dev
    locales-all
    chromium fonts-dejavu-core jq hyperfine time libsimdjson-dev
)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    as_root=()
    [ "$(id -u)" -eq 0 ] || as_root=(sudo)
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
