#!/usr/bin/env bash
# Installs what is missing, builds from clean and runs every test:
# C++ (ctest), pages (vitest), the Windows backend (mingw + wine) and the
# real program end to end under Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${QUORVINEL_TEST_BUILD:-$ROOT/build-test}

bash scripts/install-deps.sh --test
source scripts/node-env.sh
(cd ui && npm ci --no-audit --no-fund)
(cd models && npm ci --no-audit --no-fund)

rm -rf "$BUILD"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD" -j "$(nproc)"

status=0
echo "== C++ tests"
(cd "$BUILD" && ctest --output-on-failure -j "$(nproc)" --timeout 300) || status=1

echo "== Windows backend (mingw, wine)"
if [ -x scripts/test-windows.sh ]; then bash scripts/test-windows.sh || status=1; fi

echo "== Fuzzing the readers of outside input (bounded)"
bash scripts/fuzz.sh "${QUORVINEL_FUZZ_SECONDS:-60}" > "$BUILD/fuzz.out" 2>&1 || { tail -50 "$BUILD/fuzz.out"; status=1; }

echo "== Page tests"
(cd ui && npm run --silent typecheck && npx vitest run) || status=1

echo "== End to end"
(cd ui && QUORVINEL_BIN="$BUILD/quorvinel" node --test --test-concurrency=1 e2e/*.test.mjs) || status=1

exit $status
