#!/usr/bin/env bash
# Installs everything the build, the tests and the Windows cross-build need on a fresh Debian 12 machine.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends \
  build-essential g++ cmake ninja-build pkg-config \
  libboost1.81-dev libfmt-dev \
  libgtest-dev libgmock-dev googletest \
  libcpp-httplib-dev nlohmann-json3-dev \
  libsimdjson-dev curl wrk nginx \
  clang libclang-rt-14-dev \
  g++-mingw-w64-x86-64-posix wine64 \
  python3 chromium fonts-noto-color-emoji >/dev/null

# The browser tests' Node packages, pinned by tests/browser/package-lock.json.
# They drive the system chromium; no browser is downloaded.
if ! command -v npm >/dev/null; then
  echo "setup: npm not found; the browser tests need Node.js 20 or later with npm" >&2
  exit 1
fi
(cd "$(dirname "$0")/../tests/browser" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
