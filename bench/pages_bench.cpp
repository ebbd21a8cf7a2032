// The pages as a request builds them, without the network and the database: the table
// page from rows shaped as the bench database seeds them (to template values, and the
// values through "content" of templates/table.html into a response), "/" (index.html with
// login.html), a question of the quiz, and for scale the static file the bench also asks
// the server for. Templates and files are read relative to the working directory, as the
// server does.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "packages/data/questionaires.hpp"
#include "packages/server/language.hpp"
#include "packages/server/render.hpp"
#include "packages/server/server.hpp"
#include "packages/server/values.hpp"
#include "packages/types/types.hpp"
#include "platform/http/http.hpp"

namespace {

std::vector<types::Briefing> rows(int n) {
  std::vector<types::Briefing> list;
  list.reserve(static_cast<std::size_t>(n));
  for (int i = 1; i <= n; ++i) {
    types::Briefing b;
    b.FirstName = "Ausbilder" + std::to_string(i % 37);
    b.LastName = "Berger";
    b.Date = "2026-12-20";
    b.Time = "09:00";
    b.State = "Bayern";
    b.Location = "Halle " + std::to_string(i % 7);
    types::Participant p;
    p.ID = i;
    p.FirstName = "Teilnehmer" + std::to_string(i);
    p.LastName = i % 100 == 0 ? "Zander" : "Mustermann" + std::to_string(i);
    p.Company = "Muster GmbH";
    b.Participants.push_back(std::move(p));
    list.push_back(std::move(b));
  }
  return list;
}

// The data only: the rows as template values, built and dropped.
void TableValues(benchmark::State& state) {
  const auto list = rows(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto v = server::ToValue(list);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(TableValues)->Arg(1000)->Arg(10000);

// The whole page: values, parse, render, response body.
void TablePage(benchmark::State& state) {
  const auto list = rows(static_cast<int>(state.range(0)));
  const auto request = platform::http::MakeRequest("GET", "/internal-login/");
  std::size_t bytes = 0;
  for (auto _ : state) {
    platform::http::ResponseRecorder w;
    server::Render(w, request, server::TableFiles(), "content", server::ToValue(list));
    if (w.status != 200) state.SkipWithError("the page failed");
    bytes += w.body.size();
    benchmark::DoNotOptimize(w.body.data());
  }
  state.counters["page_bytes"] =
      static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(TablePage)->Arg(1000)->Arg(10000);

void run(benchmark::State& state, const platform::http::Handler& handler,
         const platform::http::Request& request) {
  for (auto _ : state) {
    platform::http::ResponseRecorder w;
    handler(w, request);
    if (w.status != 200) state.SkipWithError("the page failed");
    benchmark::DoNotOptimize(w.body.data());
  }
}

void LandingPage(benchmark::State& state) {
  server::State shared;
  run(state, server::LandingPage(shared), platform::http::MakeRequest("GET", "/"));
}
BENCHMARK(LandingPage);

// A question page in the phone's language: German alone, or German under the language
// its cookie names (one more template file in the set).
void QuestionPage(benchmark::State& state, const char* language) {
  server::questionData d;
  d.ID = 42;
  d.Q = data::InitQuestions()[1];
  d.I = 1;
  d.J = 2;
  d.N = 3;
  const platform::http::Handler question = [&d](platform::http::ResponseWriter& w,
                                                const platform::http::Request& r) {
    server::Render(w, r, server::PhoneFiles(r, {"question.html"}), "content", server::ToValue(d));
  };
  auto request = platform::http::MakeRequest("POST", "/display-question-42-2/", "answer=1");
  if (*language != 0) request.headers.emplace_back("Cookie", std::string("lang=") + language);
  run(state, question, request);
}
BENCHMARK_CAPTURE(QuestionPage, de, "");
BENCHMARK_CAPTURE(QuestionPage, pl, "pl");
BENCHMARK_CAPTURE(QuestionPage, ar, "ar");

void StaticFile(benchmark::State& state) {
  run(state, server::StaticFiles(), platform::http::MakeRequest("GET", "/static/app.css"));
}
BENCHMARK(StaticFile);

}  // namespace

int main(int argc, char** argv) {
  if (::chdir(QUENDRAL_SOURCE_DIR) != 0) return 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
