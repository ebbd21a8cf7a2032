// Kept sets: reused while their files are unchanged, read again after any change.
#include "platform/template/cache.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::tmpl::Cache;
using platform::tmpl::Value;

class TemplateCache : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(QUENDRAL_BINARY_DIR) / "template_cache_files" /
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  // The shared parent folder stays: tests run side by side, and removing it while another
  // test is creating its own folder inside fails that test.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::string write(const std::string& name, const std::string& text) const {
    std::ofstream(path(name)) << text;
    return path(name);
  }

  // What the top level of the files renders to, or the error's message.
  static std::string render(Cache& cache, const std::vector<std::string>& files) {
    auto set = cache.Get(files);
    if (!set) return "error: " + set.error().message;
    std::string out;
    if (!platform::tmpl::Execute(**set, "", Value(), out)) return "render error";
    return out;
  }

  std::filesystem::path dir_;
};

TEST_F(TemplateCache, KeepsAnUnchangedSetAndNoticesEditRemoveAndRestore) {
  Cache cache(std::chrono::nanoseconds(0));  // every file counts as settled at once
  const std::vector<std::string> files = {write("index.html", "[{{template \"content\"}}]"),
                                          write("login.html", "{{define \"content\"}}A{{end}}")};
  auto first = cache.Get(files);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  auto again = cache.Get(files);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(first->get(), again->get()) << "an unchanged set is parsed once";

  // Each step changes the second file; the first render after it shows the change.
  struct Step {
    const char* what;
    std::function<void()> change;
    const char* want;  // the rendered page, or the start of the error
  };
  const Step steps[] = {
      {"edited", [&] { write("login.html", "{{define \"content\"}}Bee{{end}}"); }, "[Bee]"},
      {"removed", [&] { std::filesystem::remove(files[1]); }, "error: template: open "},
      {"restored", [&] { write("login.html", "{{define \"content\"}}C{{end}}"); }, "[C]"},
      {"made unparsable", [&] { write("login.html", "{{define \"content\"}}{{if}}{{end}}"); },
       "error: template: login.html:1:"},
      {"mended", [&] { write("login.html", "{{define \"content\"}}D{{end}}"); }, "[D]"},
      {"replaced by another file of the same size and times",
       [&] {
         struct stat before {};
         ASSERT_EQ(::stat(files[1].c_str(), &before), 0);
         const std::string other = write("other.html", "{{define \"content\"}}E{{end}}");
         const timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
         std::filesystem::rename(other, files[1]);
       },
       "[E]"},
  };
  for (const Step& s : steps) {
    s.change();
    const std::string got = render(cache, files);
    EXPECT_EQ(got.rfind(s.want, 0), 0u) << s.what << ": " << got;
    EXPECT_EQ(render(cache, files).rfind(s.want, 0), 0u) << s.what << ", asked again";
  }
}

TEST_F(TemplateCache, AFileJustWrittenIsReadAgainUntilItSettles) {
  // Two writes of the same size within one clock tick may leave the same stat behind:
  // a freshly changed file is therefore not kept.
  Cache cache;
  const std::vector<std::string> files = {write("page.html", "one")};
  EXPECT_EQ(render(cache, files), "one");
  write("page.html", "two");
  EXPECT_EQ(render(cache, files), "two");
  auto a = cache.Get(files);
  auto b = cache.Get(files);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(a->get(), b->get());
}

// One kept set rendered by many threads at once, as connection threads do: the field
// places and the page size it remembers are shared, and every page comes out whole.
TEST_F(TemplateCache, OneKeptSetRendersTheSameOnManyThreads) {
  Cache cache(std::chrono::nanoseconds(0));
  const std::vector<std::string> files = {
      write("rows.html", "{{range .}}{{.A}}-{{.B}};{{end}}{{range .}}{{.B}}{{end}}")};
  platform::tmpl::Arena arena;
  const Value rows = arena.Hold(arena.List(20000, [&](std::size_t i) {
    // Two shapes of record, so the remembered field places keep changing.
    if (i % 2 == 0) return arena.Record({{"A", Value(1)}, {"B", arena.String("x")}});
    return arena.Record({{"B", arena.String("y")}, {"A", Value(2)}});
  }));
  std::string want;
  for (int i = 0; i < 10000; ++i) want += "1-x;2-y;";
  for (int i = 0; i < 10000; ++i) want += "xy";
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (std::size_t t = 0; t < wrong.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        auto set = cache.Get(files);
        std::string out;
        if (!set || !platform::tmpl::Execute(**set, "", rows, out) || out != want) ++wrong[t];
      }
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t t = 0; t < wrong.size(); ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
