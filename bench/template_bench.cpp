// Parse and render of the table page as a request does it: the template text is parsed
// anew and rendered with 1,000 briefing rows of ten fields each.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/template/template.hpp"

namespace {

using platform::tmpl::Value;

// The text outside the two definitions calls "content", which calls "rows", so executing the
// unnamed template gives the whole page and executing "rows" gives the table rows alone. Inside
// the inner range the dot is the participant, which is why the briefing's fields are reached
// through $b.
constexpr const char* tablePage = R"(<!DOCTYPE html>
<html lang="de">
<head><meta charset="utf-8"><title>Unterweisungen</title>
<link rel="stylesheet" href="/static/app.css"><script src="/static/vendor/htmx.min.js"></script></head>
<body>
{{define "content"}}
<section id="table">
  <form hx-post="/search/" hx-target="#rows"><input name="search" type="search"></form>
  {{- if eq . nil}}<p class="error">Die Liste konnte nicht gelesen werden.</p>
  {{- else}}
  <table><thead><tr><th>Nr.</th><th>Unterweiser</th><th>Datum</th><th>Ort</th><th>Teilnehmer</th></tr></thead>
  <tbody id="rows">{{template "rows" .}}</tbody></table>
  {{- end}}
</section>
{{end}}
{{define "rows"}}
{{- range $i, $b := .}}
{{- range $b.Participants}}
<tr class="{{if eq (len $b.State) 0}}empty{{end}}" data-row="{{$i}}">
  <td>{{.ID}}</td><td>{{$b.FirstName}} {{$b.LastName}}</td>
  <td>{{$b.Date}} {{$b.Time}}</td><td>{{$b.State}}, {{$b.Location}}</td>
  <td><a href="/search/?search={{.LastName}}">{{.FirstName}} {{.LastName}}</a> ({{.Company}})</td>
</tr>
{{- end}}
{{- else}}<tr><td colspan="5">Keine Einträge</td></tr>
{{- end}}
{{end}}
{{template "content" .}}
</body></html>
)";

// Each briefing holds one participant, so n is also the number of table rows. The "&" and the
// "<3>" give the escaping something to do on every row. Names count from 0 and IDs from 1: the
// first row is "Müller-0" with ID 1.
Value briefings(int n) {
  Value::List rows;
  rows.reserve(n);
  for (int i = 0; i < n; ++i) {
    const Value participant = Value::Record{{"ID", i + 1},
                                            {"FirstName", "Anna"},
                                            {"LastName", "Müller-" + std::to_string(i)},
                                            {"Company", "Bau & Söhne GmbH"},
                                            {"Questions", Value::List{}}};
    rows.push_back(Value::Record{{"FirstName", "Ida"},
                                 {"LastName", "Lehrer"},
                                 {"Date", "2026-12-20"},
                                 {"Time", "09:30"},
                                 {"State", "Bayern"},
                                 {"Location", "Halle <3>"},
                                 {"Participants", Value::List{participant}}});
  }
  return Value(std::move(rows));
}

void ParseAndRenderTable(benchmark::State& state) {
  // Built before the loop, so making the values is not timed.
  const Value data = briefings(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto set = platform::tmpl::ParseText("table.html", tablePage);
    // A new string each time, so growing it to the size of the page is part of the measured cost,
    // as is dropping the parsed set.
    std::string out;
    auto r = platform::tmpl::Execute(**set, "", data, out);
    // SkipWithError does not leave the loop body; the lines after it still run for this iteration.
    if (!r) state.SkipWithError(r.error().message.c_str());
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  // The average size of one page: the bytes of all iterations divided by their number.
  state.counters["page_bytes"] =
      static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(ParseAndRenderTable)->Arg(1000);

// The parse without data or output. The set is also destroyed within each iteration, so freeing it
// counts too.
void ParseOnly(benchmark::State& state) {
  for (auto _ : state) {
    auto set = platform::tmpl::ParseText("table.html", tablePage);
    benchmark::DoNotOptimize(set);
  }
  // Here the bytes are template text read, while the other two benchmarks count output written, so
  // the throughput figures do not compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(std::char_traits<char>::length(tablePage)));
}
BENCHMARK(ParseOnly);

void RenderOnly(benchmark::State& state) {
  const Value data = briefings(static_cast<int>(state.range(0)));
  // Parsed once, outside the timing; every iteration renders from the same set.
  auto set = platform::tmpl::ParseText("table.html", tablePage);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    // Only the rows, without the head, the search form or the table's heading, so this time plus
    // that of ParseOnly comes close to the whole page but leaves out those parts' rendering.
    auto r = platform::tmpl::Execute(**set, "rows", data, out);
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
    if (!r) state.SkipWithError(r.error().message.c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(RenderOnly)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
