#!/usr/bin/env bash
# Checks that every C++ source and header of the repository is formatted as .clang-format
# says; prints the places that differ and fails when there are any. Fix with
#   clang-format -i <file>
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files -- '*.cpp' '*.h' '*.inc')
echo "clang-format: ${#files[@]} files"
clang-format --dry-run -Werror "${files[@]}"
echo "clang-format: clean"
