// The small pages as a request builds them, without the network: "/" (index.html with
// login.html), a question of the quiz, and for scale the static file the bench also asks
// the server for. Templates and files are read relative to the working directory, as the
// server does.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include "packages/data/questionaires.hpp"
#include "packages/server/render.hpp"
#include "packages/server/server.hpp"
#include "packages/server/values.hpp"
#include "platform/http/http.hpp"

namespace {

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

void QuestionPage(benchmark::State& state) {
  server::questionData d;
  d.ID = 42;
  d.Q = data::InitQuestions()[1];
  d.I = 1;
  d.J = 2;
  const platform::http::Handler question = [&d](platform::http::ResponseWriter& w,
                                                const platform::http::Request& r) {
    server::Render(w, r, {"question.html"}, "content", server::ToValue(d));
  };
  run(state, question, platform::http::MakeRequest("POST", "/display-question-42-2/", "answer=1"));
}
BENCHMARK(QuestionPage);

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
