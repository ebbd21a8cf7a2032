# shellcheck shell=bash disable=SC2154  # sourced: server_pid, session, work and mib are the bench's
# The record at a million rows, sourced by scripts/bench once the server runs ($server_pid,
# $session, $work and mib defined there). Fills the table to BENCH_RECORDS_ROWS rows
# (default 1,000,000) with one bulk insert as administrator, then measures the table's
# first and further pages, the search, the memory after table and search requests, and
# the export of every row. Prints a markdown table and leaves it in $work/records.md.

records_rows=${BENCH_RECORDS_ROWS:-1000000}
# shellcheck source=bench/tools/records-seed.sh
source bench/tools/records-seed.sh
have=$(scripts/db sql quendral -N -B -e 'SELECT COUNT(*) FROM quendral')
if ((have < records_rows)); then
  started=$SECONDS
  records_seed $((have + 1)) "$records_rows"
  echo "bench: filled the table to $records_rows rows in $((SECONDS - started)) s" >&2
fi
url=http://127.0.0.1:8080
# The rows came in behind Quendral's back, so its name index lacks them: the first search
# has it index them (searches read every row until then), measured here; then the buffer
# pool grows for what the instance holds (scripts/db start sizes it).
indexed() {
  [ "$(scripts/db sql quendral -N -B -e 'SELECT (SELECT COALESCE(SUM(row_count), 0) FROM
    briefing_name_cover) = (SELECT COUNT(*) FROM quendral)' 2>/dev/null)" = 1 ]
}
started=$SECONDS
asked=-10
until indexed; do
  if ((SECONDS - started > 300)); then
    echo "bench: the name index did not catch up within 300 s" >&2
    break
  fi
  # A search that finds rows missing starts the indexing (at most every 10 s).
  if ((SECONDS - asked >= 10)); then
    curl -s -o /dev/null -H "Cookie: $session" --data 'search=zander' "$url/search/"
    asked=$SECONDS
  fi
  sleep 0.5
done
index_s=$((SECONDS - started))
scripts/db start >/dev/null
pool_mib=$(scripts/db sql -N -B -e 'SELECT @@innodb_buffer_pool_size DIV 1048576')

# Seconds to the last byte of one request at the client, on loopback.
timed() { # [curl arguments...]
  curl -s -o /dev/null -H "Cookie: $session" -w '%{time_total}\n' "$@"
}
# p50 and the slowest of a column of seconds, in ms.
p50_max() {
  sort -n | awk '{v[NR] = $1} END {if (NR) printf "%.1f / %.1f", v[int((NR + 1) / 2)] * 1000, v[NR] * 1000; else print "-"}'
}
more_before() { sed -n 's/.*name="before" value="\([0-9]*\)".*/\1/p' | head -n 1; }

# The first table request of a process counts the rows once; every later one counts only
# what came since.
first_ever=$(timed "$url/internal-login/" | awk '{printf "%.1f", $1 * 1000}')
table_ms=$(for _ in $(seq 50); do timed "$url/internal-login/"; done | p50_max)
page=$(curl -s -H "Cookie: $session" "$url/internal-login/")
shown=$(echo "$page" | grep -c '<tr data-id=' || true)
count=$(echo "$page" | sed -n 's/.*id="row-count"[^>]*>\([^<]*\)<.*/\1/p' | head -n 1)
bytes=${#page}

# Fifty pages further, one after the other, as scrolling loads them; then one at the
# oldest end, which costs the same with keyset paging.
before=$(echo "$page" | more_before)
pages_file=$work/older-pages
: >"$pages_file"
for _ in $(seq 50); do
  out=$(curl -s -H "Cookie: $session" -H 'HX-Request: true' -w '\n%{time_total}' \
    --data "before=$before&search=&total=0&first=1" "$url/older-rows/")
  echo "$out" | tail -n 1 >>"$pages_file"
  before=$(echo "$out" | more_before)
done
older_ms=$(p50_max <"$pages_file")
oldest_ms=$(for _ in $(seq 20); do timed -H 'HX-Request: true' --data 'before=2000&search=' "$url/older-rows/"; done | p50_max)

# The search: "zander" is every hundredth participant; "nobody" matches no row (without
# the name index the whole table is read for it).
zander_ms=$(for _ in $(seq 10); do timed --data 'search=zander' "$url/search/"; done | p50_max)
nobody_ms=$(for _ in $(seq 10); do timed --data 'search=nobody' "$url/search/"; done | p50_max)
sheet_ms=$(for _ in $(seq 20); do timed "$url/attendance/?id=$((records_rows / 2))"; done | p50_max)

# Memory: 100 requests of each kind after a pause, read again once they are done.
sleep 2
rss_idle=$(mib VmRSS)
for i in $(seq 100); do
  timed "$url/internal-login/" >/dev/null
  timed -H 'HX-Request: true' --data "before=$((records_rows - i * 5000))&search=" "$url/older-rows/" >/dev/null
  timed --data 'search=zander' "$url/search/" >/dev/null
done
sleep 2
rss_load=$(mib VmRSS)

# The export of every row, its memory sampled while it runs.
peak_file=$work/export-peak
(
  peak=0
  while kill -0 "$server_pid" 2>/dev/null && [ ! -e "$work/export-done" ]; do
    now=$(awk '$1 == "VmRSS:" {print $2}' "/proc/$server_pid/status")
    if ((now > peak)); then peak=$now; fi
    echo "$peak" >"$peak_file"
    sleep 0.05
  done
) &
sampler=$!
rm -f "$work/export-done"
rss_export_before=$(mib VmRSS)
export_out=$(curl -s -o "$work/export.csv" -H "Cookie: $session" -w '%{time_total} %{size_download}' "$url/export/")
touch "$work/export-done"
wait "$sampler" 2>/dev/null || true
export_lines=$(($(wc -l <"$work/export.csv") - 1))
rm -f "$work/export.csv"
read -r export_s export_bytes <<<"$export_out"
export_rate=$(awk -v b="$export_bytes" -v s="$export_s" 'BEGIN {printf "%.1f", b / 1e6 / s}')
export_peak=$(awk '{printf "%.1f", $1 / 1024}' "$peak_file")
search_export_ms=$(timed "$url/export/?search=zander" | awk '{printf "%.1f", $1 * 1000}')

verdict() { if awk "BEGIN {exit !($1)}" 2>/dev/null; then echo met; else echo MISSED; fi; }
{
  echo
  echo "The record with $(printf "%'d" "$records_rows" 2>/dev/null || echo "$records_rows") rows stored (time to the last byte at the client on loopback, p50 / slowest):"
  echo
  echo "| measurement | figure |"
  echo "|---|---|"
  echo "| first table request of the process (counts every row once) ms | $first_ever |"
  echo "| table, first page ($shown rows, $bytes bytes, \"$count\") ms, 50 requests | $table_ms |"
  echo "| further pages of 500, 50 in a row ms | $older_ms |"
  echo "| the oldest page of 500 ms, 20 requests | $oldest_ms |"
  echo "| name index: rows added behind Quendral's back indexed after the first search s | $index_s |"
  echo "| search \"zander\" (1 % of rows: first page and the count of matches, through the name index; buffer pool $pool_mib MiB) ms, 10 requests | $zander_ms |"
  echo "| search \"nobody\" (no match, through the name index) ms, 10 requests | $nobody_ms |"
  echo "| attendance sheet of a 20-row briefing ms, 20 requests | $sheet_ms |"
  echo "| RSS MiB before / after 100 table, 100 older-page and 100 search requests | $rss_idle / $rss_load |"
  echo "| export of every row: $export_lines rows, $export_bytes bytes, s / MB/s | $export_s / $export_rate |"
  echo "| RSS MiB before the export / peak during it | $rss_export_before / $export_peak |"
  echo "| export of the search \"zander\" ms | $search_export_ms |"
  echo
  echo "Targets: first page < 50 ms: $(verdict "${table_ms%% *} < 50");" \
    "further pages < 50 ms: $(verdict "${older_ms%% *} < 50");" \
    "RSS after load within 20 MiB of before: $(verdict "$rss_load < $rss_idle + 20");" \
    "export ≥ 50 MB/s: $(verdict "$export_rate >= 50");" \
    "export memory flat (peak within 20 MiB of before): $(verdict "$export_peak < $rss_export_before + 20")"
} | tee "$work/records.md"
