// What adding one participant's quiz routes costs with many participants registered, as
// the registration loop adds them (four patterns in one step), and a lookup's cost beside
// them. The router is filled to state.range(0) participants before timing.
// ninja -C build router_bench && build/bench/router_bench
#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/http/http.hpp"
#include "platform/http/router.hpp"

namespace {

using platform::http::Handler;
using platform::http::Router;

constexpr int kRoutesPerParticipant = 4;  // three questions and the results

std::vector<std::pair<std::string, Handler>> quizRoutes(std::int64_t id) {
  std::vector<std::pair<std::string, Handler>> routes;
  for (int k = 0; k < kRoutesPerParticipant; ++k) {
    routes.emplace_back(
        "/display-question-" + std::to_string(id) + "-" + std::to_string(k) + "/",
        [](platform::http::ResponseWriter& w, const platform::http::Request&) { w.Write("q"); });
  }
  return routes;
}

void fill(Router& router, std::int64_t participants) {
  router.Handle(
      "/", [](platform::http::ResponseWriter& w, const platform::http::Request&) { w.Write("/"); });
  // In one step: a router that copies its table on every addition fills in linear time too.
  std::vector<std::pair<std::string, Handler>> all;
  for (std::int64_t id = 1; id <= participants; ++id) {
    for (auto& route : quizRoutes(id)) all.push_back(std::move(route));
  }
  router.HandleAll(std::move(all));
}

void AddParticipant(benchmark::State& state) {
  Router router;
  fill(router, state.range(0));
  std::int64_t id = state.range(0);
  for (auto _ : state) router.HandleAll(quizRoutes(++id));
  state.counters["routes"] = static_cast<double>(router.Size());
}
// A fixed number of additions, so the table stays near its size while timed (a router
// that copies its table on every addition would otherwise grow it with every iteration).
BENCHMARK(AddParticipant)->Arg(0)->Arg(1000)->Arg(100000)->Iterations(2000);

void LookUpQuestion(benchmark::State& state) {
  Router router;
  fill(router, state.range(0));
  const auto request = platform::http::MakeRequest(
      "GET",
      "/display-question-" + std::to_string(std::max<std::int64_t>(1, state.range(0) / 2)) + "-1/");
  for (auto _ : state) {
    platform::http::ResponseRecorder w;
    router.Serve(w, request);
    benchmark::DoNotOptimize(w.body);
  }
}
BENCHMARK(LookUpQuestion)->Arg(0)->Arg(1000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
