#!/usr/bin/env bash
# Installs what is missing, builds and starts Quorvinel.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
source scripts/node-env.sh
(cd ui && npm ci --no-audit --no-fund)
(cd models && npm ci --no-audit --no-fund)
# The program alone: the tests and benchmarks are scripts/test.sh's.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVINEL_BUILD_TESTS=OFF -DQUORVINEL_BUILD_BENCH=OFF
cmake --build build -j "$(nproc)"
exec ./build/quorvinel "$@"
