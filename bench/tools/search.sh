#!/usr/bin/env bash
# The name search at size (docs/performance.md): a private instance under
# .data/bench-search/, its briefing table filled as bench/tools/records.sh fills it
# (briefings of 20, every hundredth participant named Zander) to each of SIZES rows (default
# 10,000 100,000 1,000,000), then at each size: the index built from nothing (time, size),
# and each search read both ways (every row, and through the index), ids compared. Run
# inside a network namespace of its own (as root: ip netns add NAME, ip netns exec NAME
# bench/tools/search.sh), so its database does not meet another on port 3306. Needs the
# release or RelWithDebInfo build in build/ (ninja -C build search_bench).
set -euo pipefail
cd "$(dirname "$0")/../.."
export QUENDRAL_DB_DIR=$PWD/.data/bench-search
if ! scripts/db status >/dev/null 2>&1; then
  trap 'scripts/db stop >/dev/null 2>&1 || true' EXIT
fi
scripts/db start >/dev/null
value() { sed -n "s/^$1=//p" "$QUENDRAL_DB_DIR/db.env" | head -n 1; }
export DB_USER DB_PASS DB_ADMIN_USER DB_ADMIN_PASS
DB_USER=$(value DB_USER) DB_PASS=$(value DB_PASS) DB_ADMIN_USER=$(value DB_ADMIN_USER)
DB_ADMIN_PASS=$(value DB_ADMIN_PASS)
# MEASURE_ONLY=1 measures what the instance holds from a run before, as it is.
if [ -n "${MEASURE_ONLY:-}" ]; then
  build/bench/search_bench measure
  exit
fi
scripts/db sql quendral -e 'TRUNCATE TABLE quendral; TRUNCATE TABLE briefing_name_gram;
  TRUNCATE TABLE briefing_name; TRUNCATE TABLE briefing_name_cover'
# shellcheck source=bench/tools/records-seed.sh
source bench/tools/records-seed.sh
pool() { scripts/db sql -N -B -e 'SELECT @@innodb_buffer_pool_size DIV 1048576'; }
have=0
index_lines=()
search_lines=()
for size in ${SIZES:-10000 100000 1000000}; do
  records_seed $((have + 1)) "$size"
  have=$size
  index_lines+=("$(build/bench/search_bench index) $(pool) MiB |")
  # The pool is sized for what the instance holds now, the index with it.
  scripts/db start >/dev/null
  while IFS= read -r line; do search_lines+=("$line $(pool) MiB |"); done < <(build/bench/search_bench measure)
done
echo "| rows indexed | time | entries | index on disk (three tables) | briefing table on disk | buffer pool while indexing |"
echo "|---|---|---|---|---|---|"
printf '%s\n' "${index_lines[@]}"
echo
echo "| rows | search | rows found | every row read: p50 / slowest ms | through the index: p50 / slowest ms (p50 of the page, of the count) | ids | buffer pool |"
echo "|---|---|---|---|---|---|---|"
printf '%s\n' "${search_lines[@]}"
