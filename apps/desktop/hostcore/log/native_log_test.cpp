#include "apps/desktop/hostcore/log/native_log.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

namespace fs = std::filesystem;
using namespace quorel;
using namespace quorel::host;

namespace {
fs::path freshDir() {
  fs::path d = fs::temp_directory_path() / ("quorel-log-" + std::to_string(::getpid()) + "-" +
                                             std::to_string(std::rand()));
  fs::create_directories(d);
  return d;
}

std::vector<std::string> fileLines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}
}  // namespace

TEST(Redaction, Table) {
  const std::string jwt = std::string(40, 'a') + "." + std::string(30, 'b') + "." + std::string(20, 'c');
  struct Case {
    std::string in, out;
  } cases[] = {
      {"exchange code=abc123 done", "exchange [redacted] done"},
      {"AUTHORIZATION=xyz", "[redacted]"},
      {"Refresh_Token=abc and state=1", "[redacted] and [redacted]"},
      {"multi   space\n\tand lines", "multi space and lines"},
      {"see https://api.example.com/v1/auth?code=1&state=2 now", "see https://api.example.com/v1/auth?[redacted] now"},
      {"plain https://example.com/path stays", "plain https://example.com/path stays"},
      {jwt, "[jwt-redacted]"},
      {jwt.substr(1, 40) + ".x.y", jwt.substr(1, 40) + ".x.y"},         // too short
      {jwt + "!", jwt + "!"},                                             // other character
      // Hardened beyond key=value words.
      {"Authorization: Bearer abc.def", "[redacted] [redacted] [redacted]"},
      {"sent Bearer opaque-token-value here", "sent Bearer [redacted] here"},
      {"https://user:hunter2@example.com/x", "https://[redacted]@example.com/x"},
      {"https://app.example.com/cb#access_token=abc", "https://app.example.com/cb#[redacted]"},
      {R"({"token":"s3cr3t","name":"ok"})", R"({"token":"[redacted]","name":"ok"})"},
      {R"(body {"refresh_token": "s3cr3t", "n": 1})", R"(body {"refresh_token": "[redacted]", "n": 1})"},
      {"apiKey=sk-123 rest", "[redacted] rest"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactText(c.in), c.out) << c.in;
}

TEST(Normalisation, LevelAreaAndCleaning) {
  EXPECT_EQ(normalizeLevel(" Warning "), "warn");
  EXPECT_EQ(normalizeLevel("WARN"), "warn");
  EXPECT_EQ(normalizeLevel("Error"), "error");
  EXPECT_EQ(normalizeLevel("fatal"), "info");
  EXPECT_EQ(normalizeArea("!!!"), "web-runtime");
  EXPECT_EQ(normalizeArea("  Web Sync  "), "web-sync");
  EXPECT_EQ(normalizeArea("-a_b:c?9-"), "a_b:c9");
  EXPECT_EQ(normalizeArea(std::string(60, 'x')).size(), 48u);
  EXPECT_EQ(cleanText("a\x01\x02" "b\u0085" "c", 240), "a b c");
  std::string long300(300, 'm');
  EXPECT_EQ(cleanText(long300, 240), std::string(237, 'm') + "...");
  // Characters, not bytes: 241 two-byte letters cut to 237 letters.
  std::string wide;
  for (int i = 0; i < 241; ++i) wide += "\xC3\xA6";
  EXPECT_EQ(cleanText(wide, 240), wide.substr(0, 237 * 2) + "...");
}

TEST(NativeLog, PageAppendNormalisesAndDropsEmptyMessages) {
  fs::path dir = freshDir();
  NativeLog log(dir);
  log.appendFromPage("Warning", "My Area!", "token=abc   hello", std::string_view("  "));
  log.appendFromPage("info", "x", " \n ", std::nullopt);
  auto entries = log.read();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, "warn");
  EXPECT_EQ(entries[0].area, "my-area");
  EXPECT_EQ(entries[0].message, "[redacted] hello");
  EXPECT_FALSE(entries[0].detail.has_value());
  EXPECT_EQ(fileLines(*log.path())[0].rfind("{\"tsMs\":", 0), 0u);
  fs::remove_all(dir);
}

TEST(NativeLog, TrimsPast400LinesAndSkipsCorruptLines) {
  fs::path dir = freshDir();
  NativeLog log(dir);
  for (int i = 0; i < 399; ++i) log.append("info", "t", "m" + std::to_string(i));
  {
    std::ofstream(*log.path(), std::ios::app) << "not json\n";
  }
  EXPECT_EQ(fileLines(*log.path()).size(), 400u);
  log.append("info", "t", "m399");  // the 401st line
  auto lines = fileLines(*log.path());
  ASSERT_EQ(lines.size(), 200u);
  auto entries = log.read();
  ASSERT_EQ(entries.size(), 200u);
  EXPECT_EQ(entries.front().message, "m200");
  EXPECT_EQ(entries.back().message, "m399");
  fs::remove_all(dir);
}

TEST(NativeLog, CompactKeepsNewest200) {
  fs::path dir = freshDir();
  fs::create_directories(dir / "diagnostics");
  {
    std::ofstream out(dir / "diagnostics" / "desktop-runtime.jsonl");
    for (int i = 0; i < 250; ++i)
      out << NativeLog::serialize({i, "info", "a", "e" + std::to_string(i), std::nullopt}) << "\n{broken\n";
  }
  NativeLog log(dir);
  log.compact();
  auto lines = fileLines(*log.path());
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(NativeLog::parseLine(lines.front())->message, "e50");
  fs::remove_all(dir);
}

TEST(NativeLog, ConcurrentThreadsAndProcessesLoseNothing) {
  fs::path dir = freshDir();
  NativeLog log(dir);
  constexpr int kPerWriter = 90;  // 4 writers: 360 lines, below the trim threshold
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  auto writer = [&](const std::string& who) {
    for (int i = 0; i < kPerWriter; ++i) log.append("info", "c", who + "-" + std::to_string(i), std::string(300, 'd'));
  };
  if (child == 0) {
    std::thread a(writer, "childA"), b(writer, "childB");
    a.join();
    b.join();
    _exit(0);
  }
  std::thread a(writer, "parentA"), b(writer, "parentB");
  a.join();
  b.join();
  int status = 0;
  ::waitpid(child, &status, 0);
  std::set<std::string> seen;
  for (const auto& l : fileLines(*log.path())) {
    auto e = NativeLog::parseLine(l);
    ASSERT_TRUE(e) << "interleaved line: " << l.substr(0, 80);
    seen.insert(e->message);
  }
  EXPECT_EQ(seen.size(), 4u * kPerWriter);
  fs::remove_all(dir);
}

TEST(NativeLog, UnresolvableDirectoryIsQuiet) {
  NativeLog log(std::nullopt);
  log.append("info", "a", "b");
  EXPECT_TRUE(log.read().empty());
  EXPECT_FALSE(log.path().has_value());
}
