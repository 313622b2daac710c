/*
 * Packs a small directory and reads it back through the table, then checks the content policy and
 * the table linked into the test executable. The list of frame origins is compared with the
 * editor's TypeScript source, so the test needs the source tree at hand.
 */
#include "apps/desktop/hostcore/serving/assets.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace quorel;
using namespace quorel::host;

TEST(Assets, PackLookupFallbackAndTypes) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // files.
  fs::path dir = fs::temp_directory_path() / ("quorel-assets-" + std::to_string(::getpid()));
  fs::create_directories(dir / "assets");
  // Each temporary stream closes at the end of its statement, so the contents are on disk before
  // packing begins.
  std::ofstream(dir / "index.html") << "<!doctype html><title>x</title>";
  std::ofstream(dir / "assets" / "main-1.js") << std::string(5000, 'j');
  std::ofstream(dir / "favicon.svg") << "<svg/>";
  std::string blob = packAssetDirectory(dir);
  // The table holds views into blob, which therefore has to stay alive and unchanged while t is
  // used.
  AssetTable t = AssetTable::fromBlob(blob);
  EXPECT_EQ(t.size(), 3u);

  auto js = t.lookup("/assets/main-1.js?v=2");
  ASSERT_TRUE(js);
  EXPECT_EQ(js->body, std::string(5000, 'j'));
  EXPECT_EQ(js->mediaType, "text/javascript; charset=utf-8");
  EXPECT_FALSE(js->isHtml);
  EXPECT_EQ(t.lookup("/favicon.svg")->mediaType, "image/svg+xml");

  // Unknown paths answer with the index page, even one that looks like a script file.
  for (const char* route : {"/", "/capture?type=task", "/object/abc", "/assets/missing.js"}) {
    auto r = t.lookup(route);
    ASSERT_TRUE(r) << route;
    EXPECT_EQ(r->path, "/index.html") << route;
    EXPECT_TRUE(r->isHtml);
  }
  EXPECT_EQ(mediaTypeFor("/a/b.WOFF2"), "font/woff2");
  EXPECT_EQ(mediaTypeFor("/noext"), "application/octet-stream");
  // Entries are sorted, so the cut hits the data of "/index.html", whose recorded length then
  // exceeds what is left.
  EXPECT_THROW(AssetTable::fromBlob(blob.substr(0, blob.size() - 3)), std::runtime_error);
  EXPECT_THROW(AssetTable::fromBlob("garbage!"), std::runtime_error);
  fs::remove_all(dir);
}

TEST(Assets, PolicyUsesOwnSchemeWithoutBridgeScheme) {
  std::string csp(contentSecurityPolicy());
  EXPECT_NE(csp.find("default-src 'self' quorel: data: blob:"), std::string::npos);
  EXPECT_NE(csp.find("script-src 'self';"), std::string::npos);
  EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos);
  EXPECT_EQ(csp.find("asset:"), std::string::npos);
  EXPECT_EQ(csp.find("ipc:"), std::string::npos);
}

TEST(Assets, PolicyFramesOnlyTrustedEmbedOrigins) {
  std::string csp(contentSecurityPolicy());
  auto start = csp.find("frame-src ");
  ASSERT_NE(start, std::string::npos);
  auto end = csp.find(';', start);
  // "frame-src " is ten characters long, so this takes the text between the directive's name and
  // its semicolon.
  std::istringstream sources(csp.substr(start + 10, end - start - 10));
  std::vector<std::string> got;
  for (std::string s; sources >> s;) got.push_back(s);
  // The editor's list of trusted frame origins is the one source of these names.
  std::ifstream ts(std::string(QUOREL_SOURCE_DIR) + "/apps/web/src/features/editor/embeds.ts");
  ASSERT_TRUE(ts.good());
  std::string text((std::istreambuf_iterator<char>(ts)), std::istreambuf_iterator<char>());
  auto list = text.substr(text.find("TRUSTED_FRAME_ORIGINS"));
  list = list.substr(0, list.find("] as const"));
  std::vector<std::string> wanted;
  // Each round starts at an opening quote and moves to its closing one, so the step's search finds
  // the next opening quote: "a", "b" yields a, then b.
  for (size_t at = list.find('"'); at != std::string::npos; at = list.find('"', at + 1)) {
    size_t close = list.find('"', at + 1);
    wanted.push_back(list.substr(at + 1, close - at - 1));
    at = close;
  }
  // Both are vectors, so the order of the origins has to match as well.
  EXPECT_EQ(got, wanted);
  EXPECT_EQ(csp.find("frame-src 'none'"), std::string::npos);
  EXPECT_EQ(csp.find("frame-src *"), std::string::npos);
}

TEST(Assets, BuiltInTableServesAnIndex) {
  const AssetTable& t = AssetTable::builtIn();
  ASSERT_TRUE(t.contains("/index.html"));
  // No such entry is expected; the index page answers through the fallback.
  auto r = t.lookup("/capture?type=task");
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("<html"), std::string::npos);
}
