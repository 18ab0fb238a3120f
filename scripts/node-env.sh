# Sourced by scripts/run.sh and scripts/test.sh (and by hand before building):
# makes `node` and `npm` on PATH run on a Node.js of at least 20.19, which the
# page toolchain (Vite, Vitest) needs. The machine's own Node is used when it
# is new enough and is never replaced; otherwise (Debian 12 has Node 18) a
# Node from the npm registry, pinned with its checksum in
# scripts/node-toolchain/package-lock.json, is installed once into
# .toolchain/node and put first on PATH for these scripts only.
quorvinel_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
quorvinel_node_bin=$quorvinel_root/.toolchain/node/bin

quorvinel_node_ok() {
  "$1" -e 'const [a, b] = process.versions.node.split(".").map(Number); process.exit(a > 20 || (a === 20 && b >= 19) ? 0 : 1)' \
    2>/dev/null
}

if ! { command -v node >/dev/null && quorvinel_node_ok node; }; then
  if ! quorvinel_node_ok "$quorvinel_node_bin/node"; then
    echo "Node.js $(node --version 2>/dev/null || echo '(none)') is older than 20.19: installing one for the page toolchain into .toolchain/node"
    mkdir -p "$quorvinel_root/.toolchain/node"
    cp "$quorvinel_root/scripts/node-toolchain/package.json" "$quorvinel_root/scripts/node-toolchain/package-lock.json" \
      "$quorvinel_root/.toolchain/node/"
    (cd "$quorvinel_root/.toolchain/node" && npm ci --no-audit --no-fund --loglevel=error)
    # The package for this processor is the one npm installed; older npm
    # clients link no command for it, so link it here.
    mkdir -p "$quorvinel_node_bin"
    for quorvinel_node_exe in "$quorvinel_root"/.toolchain/node/node_modules/node-linux-*/bin/node; do
      [ -x "$quorvinel_node_exe" ] && ln -sf "../node_modules/${quorvinel_node_exe#*/node_modules/}" "$quorvinel_node_bin/node"
    done
    unset quorvinel_node_exe
    quorvinel_node_ok "$quorvinel_node_bin/node" || { echo "the Node.js for the page toolchain did not install" >&2; return 1 2>/dev/null || exit 1; }
  fi
  export PATH="$quorvinel_node_bin:$PATH"
fi
echo "page toolchain: Node.js $(node --version) ($(command -v node))"
unset quorvinel_root quorvinel_node_bin
unset -f quorvinel_node_ok
