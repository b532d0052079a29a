#!/usr/bin/env bash
# One entry point for a fresh machine: installs what is missing, builds incrementally, then
# starts the engine ("run") or runs the whole test suite ("test").
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
jobs="$(nproc 2>/dev/null || echo 2)"

packages_run=(cmake ninja-build g++ libcurl4-openssl-dev xz-utils)
# slurm-wlm and munge: the cluster test starts a one-node Slurm of its own.
packages_test=("${packages_run[@]}" libgtest-dev libbenchmark-dev clang libclang-rt-14-dev clang-format-14 python3
               slurm-wlm munge)

ensure_packages() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
      sudo="sudo"
    else
      echo "Missing packages: ${missing[*]}" >&2
      echo "Install them with: sudo apt-get install ${missing[*]}" >&2
      exit 1
    fi
  fi
  echo "Installing: ${missing[*]}" >&2
  $sudo apt-get update -qq >&2
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >&2
}

# configure DIR [cmake args...]: runs CMake every time, so that a changed argument takes effect
# on an existing tree; ninja then rebuilds only what changed.
configure() {
  local dir="$1"; shift
  cmake -S "$here" -B "$dir" -G Ninja "$@" >/dev/null
}

case "${1:-run}" in
  run)
    ensure_packages "${packages_run[@]}"
    configure build -DCMAKE_BUILD_TYPE=Release -DQUORVEX_TESTS=OFF
    ninja -C build -j "$jobs" quorvex >&2
    shift || true
    exec build/quorvex "$@"
    ;;
  test)
    ensure_packages "${packages_test[@]}"
    exec "$here/tools/run_tests.sh"
    ;;
  *)
    echo "usage: $0 [run|test]" >&2
    exit 2
    ;;
esac
