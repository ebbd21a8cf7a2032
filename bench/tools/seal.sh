#!/usr/bin/env bash
# The check of the record at size (docs/performance.md): a private instance under
# .data/bench-seal/, filled with ROWS sealed rows (default 1,000,000), checked three times.
# Run inside a network namespace of its own (as root: ip netns add NAME, ip netns exec NAME
# bench/tools/seal.sh [ROWS]), so its database does not meet another on port 3306.
set -euo pipefail
cd "$(dirname "$0")/../.."
export QUENDRAL_DB_DIR=$PWD/.data/bench-seal
if ! scripts/db status >/dev/null 2>&1; then
  trap 'scripts/db stop >/dev/null 2>&1 || true' EXIT
fi
scripts/db start >/dev/null
value() { sed -n "s/^$1=//p" "$QUENDRAL_DB_DIR/db.env" | head -n 1; }
DB_USER=$(value DB_USER) DB_PASS=$(value DB_PASS) DB_ADMIN_USER=$(value DB_ADMIN_USER) \
  DB_ADMIN_PASS=$(value DB_ADMIN_PASS) build/bench/seal_bench "${1:-1000000}"
