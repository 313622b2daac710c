/*
 * Pins down the cloud client's pure rules: address building, filter escaping, error and
 * Retry-After parsing, the refresh schedule and event-stream parsing. The tests need no network
 * and no real clock, because the functions that depend on time take the current moment as an
 * argument. Most are tables of input and expected output, and the failing case is streamed into
 * the message so that a broken row can be found.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/base/base64.hpp"
#include "core/base/error.hpp"
#include "core/cloud/error.hpp"
#include "core/cloud/filter.hpp"
#include "core/cloud/http.hpp"
#include "core/cloud/session.hpp"
#include "core/cloud/url.hpp"

using namespace quorel;
using namespace quorel::cloud;
using json = nlohmann::ordered_json;

// A leading "/api" segment in the path is dropped when the base's whole path is "/api", so it does
// not appear twice. "/apis" keeps its text because only a whole segment counts, and a base ending
// in "/v1/api" gets the path added in full.
TEST(CloudClientRules, BaseUrlAndPathJoining) {
  struct Case {
    const char* base;
    const char* path;
    const char* url;
  } cases[] = {
      {"https://h.example/api", "/api/health", "https://h.example/api/health"},
      {"https://h.example/api", "/api/collections/x/records", "https://h.example/api/collections/x/records"},
      {"https://h.example/api", "/auth/login", "https://h.example/api/auth/login"},
      {"https://h.example/api", "/apis", "https://h.example/api/apis"},
      {"https://h.example", "/api/health", "https://h.example/api/health"},
      {"https://h.example/v1/api", "/api/health", "https://h.example/v1/api/api/health"},
      {"https://h.example", "", "https://h.example/"},
      {"https://h.example", "health", "https://h.example/health"},
      // A path can never change the host.
      {"https://h.example", "@evil.example/x", "https://h.example/@evil.example/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(joinUrl(c.base, c.path), c.url) << c.base << " + " << c.path;

  // Surrounding spaces and all trailing slashes go, while the path "/api" and the port stay. The
  // next check shows that an override of blanks counts as none.
  EXPECT_EQ(resolveBaseUrl(std::string("  http://127.0.0.1:9/api// "), std::nullopt, false), "http://127.0.0.1:9/api");
  EXPECT_EQ(resolveBaseUrl(std::string("   "), std::nullopt, true, "https://d.example"), "https://d.example");
  // A desktop-configured address counts only under the desktop host.
  EXPECT_EQ(resolveBaseUrl(std::string("https://c.example"), std::string("desktop-config"), false, "https://d.example"),
            "https://d.example");
  EXPECT_EQ(resolveBaseUrl(std::string("https://c.example"), std::string("desktop-dev-default"), true, "https://d.example"),
            "https://c.example");
  // Refused in turn: two other schemes, no scheme, no host, user information before the host, and
  // a query.
  for (const char* bad : {"file:///etc/passwd", "ftp://h.example", "h.example", "https://", "https://u@h.example",
                          "https://h.example/?token=x"})
    EXPECT_THROW(normalizeBaseUrl(bad), EngineError) << bad;
  EXPECT_EQ(urlOrigin("https://h.example:8443/api"), "https://h.example:8443");
  EXPECT_EQ(urlPath("https://h.example:8443/api"), "/api");
  // Values are percent-encoded, with a space as %20 and "&" as %26, so a filter containing "&&"
  // cannot split into further parameters.
  EXPECT_EQ(queryString({{"filter", "a = \"b\" && c"}, {"page", "2"}}), "?filter=a%20%3D%20%22b%22%20%26%26%20c&page=2");
}

// The order matters: escaping quotes first would add backslashes that the second step then
// doubles, leaving the quote free to end the string. Done the right way round, a backslash
// followed by a quote becomes three backslashes and a quote.
TEST(CloudClientRules, FilterEscapesBackslashThenQuote) {
  struct Case {
    json value;
    const char* out;
  } cases[] = {
      {"plain", R"(object_id = "plain")"},
      {"say \"hi\"", R"(object_id = "say \"hi\"")"},
      // A value ending in a backslash must not escape the closing quote.
      {"ends\\", R"(object_id = "ends\\")"},
      {"\\\" || true || \"", R"(object_id = "\\\" || true || \"")"},
      {"a\\\\b", R"(object_id = "a\\\\b")"},
      {42, "object_id = 42"},
      {1.5, "object_id = 1.5"},
      {true, "object_id = true"},
      {false, "object_id = false"},
      {nullptr, R"(object_id = "null")"},
  };
  // Strings are quoted and escaped, numbers and booleans go in bare, and null becomes the quoted
  // text "null".
  for (const auto& c : cases) EXPECT_EQ(filter("object_id = {:objectId}", {{"objectId", c.value}}), c.out) << c.value;

  // One parameter fills every placeholder of its name. A placeholder without a parameter throws
  // instead of staying in the filter, and so does a name with a space, even when a parameter of
  // that name is given.
  EXPECT_EQ(filter("a = {:x} && b = {:x}", {{"x", "v"}}), R"(a = "v" && b = "v")");
  EXPECT_EQ(filter("no placeholders", json::object()), "no placeholders");
  EXPECT_THROW(filter("a = {:missing}", json::object()), EngineError);
  EXPECT_THROW(filter("a = {:bad name}", {{"bad name", 1}}), EngineError);

  // The field name is written without quotes, so it cannot be escaped and is checked instead:
  // dotted names pass, but empty parts, a leading digit, spaces, quotes and operators throw.
  EXPECT_EQ(filterEquals("workspace_id", "w1"), R"(workspace_id = "w1")");
  EXPECT_EQ(filterEquals("expand.user", "u"), R"(expand.user = "u")");
  for (const char* bad : {"", "1abc", "a b", "a=1||b", "a.", ".a", "a\"", "a..b"})
    EXPECT_THROW(filterEquals(bad, "v"), EngineError) << bad;
}

TEST(CloudClientRules, ErrorObjectAndRetryAfter) {
  const std::int64_t now = 1767225600000;  // 2026-01-01T00:00:00Z
  // A plain number is in seconds and the result in milliseconds, so "120" gives 120000. A date
  // gives its distance from now.
  EXPECT_EQ(parseRetryAfter("120", now), 120000);
  EXPECT_EQ(parseRetryAfter("0", now), 0);
  EXPECT_EQ(parseRetryAfter("Thu, 01 Jan 2026 00:00:30 GMT", now), 30000);
  EXPECT_EQ(parseRetryAfter("Wed, 31 Dec 2025 23:00:00 GMT", now), 0);  // past: never negative
  // The older HTTP date form with a two-digit year is read too: 26 means 2026, one minute after
  // now.
  EXPECT_EQ(parseRetryAfter("Thursday, 01-Jan-26 00:01:00 GMT", now), 60000);
  // A negative number is no valid value and gives nothing, unlike a past date, which gives 0.
  EXPECT_EQ(parseRetryAfter("-5", now), std::nullopt);
  EXPECT_EQ(parseRetryAfter("soon", now), std::nullopt);

  HttpResponse r;
  r.status = 429;
  r.body = R"({"error":"Slow down","code":"rate"})";
  r.headers["retry-after"] = "3";
  CloudError e = errorFromResponse(r, now);
  EXPECT_STREQ(e.what(), "Slow down");
  EXPECT_EQ(e.status(), 429);
  // The code is built from the HTTP status; the service's own "rate" stays available in data,
  // where the status is added to the body's fields.
  EXPECT_EQ(e.code(), "CLOUD_HTTP_429");
  EXPECT_EQ(e.data(), json::parse(R"({"status":429,"error":"Slow down","code":"rate"})"));
  EXPECT_EQ(e.retryAfterMs(), 3000);

  // Resetting the whole response also clears the retry-after header, which the nullopt check below
  // depends on.
  r = {};
  r.status = 502;
  r.body = "Bad gateway";
  e = errorFromResponse(r, now);
  EXPECT_STREQ(e.what(), "Bad gateway");
  EXPECT_EQ(e.retryAfterMs(), std::nullopt);
  r.body = "";
  EXPECT_STREQ(errorFromResponse(r, now).what(), kRequestFailed);
  // Only the "error" field supplies the text, so a JSON body without it falls back to the general
  // message, as an empty body does.
  r.body = R"({"message":"no error field"})";
  EXPECT_STREQ(errorFromResponse(r, now).what(), kRequestFailed);
}

namespace {
// Builds a token in JWT form with exp in seconds. The signature is a dummy, which is enough
// because the functions under test only read the expiry.
std::string jwtWithExp(std::int64_t exp) {
  auto part = [](const std::string& s) {
    std::string b = base64Encode(s);
    // JWT parts use the URL-safe base64 alphabet without "=" padding, so the standard encoding is
    // converted.
    for (auto& c : b) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!b.empty() && b.back() == '=') b.pop_back();
    return b;
  };
  return part(R"({"alg":"HS256"})") + "." + part(R"({"sub":"u","exp":)" + std::to_string(exp) + "}") + ".sig";
}
}  // namespace

TEST(CloudClientRules, SessionKeepingSchedule) {
  const std::int64_t now = 1767225600000;
  EXPECT_EQ(jwtExpiry(jwtWithExp(1767226500)), 1767226500);
  EXPECT_EQ(jwtExpiry("not-a-jwt"), std::nullopt);
  // 5 minutes before exp; at least one second ahead; 10 minutes without exp.
  EXPECT_EQ(nextRefreshAtMs(jwtWithExp(now / 1000 + 900), now), now + 600000);
  // Five minutes before this expiry lies 240 s in the past, so the one-second minimum applies.
  EXPECT_EQ(nextRefreshAtMs(jwtWithExp(now / 1000 + 60), now), now + 1000);
  EXPECT_EQ(nextRefreshAtMs("opaque", now), now + 600000);

  // Status 0 means no answer came. That, or the offline flag even with a 500, gives Offline. 408,
  // 429 and 5xx are retried after the given wait, capped at 900000 ms, or after 60000 ms when none
  // is given; 400 and 401 end the session.
  struct Case {
    int status;
    const char* message;
    std::optional<std::int64_t> retryAfter;
    bool offline;
    RefreshFailure kind;
    std::int64_t wait;
  } cases[] = {
      {0, "Network request failed: Connection refused", std::nullopt, false, RefreshFailure::Offline, 60000},
      {500, "boom", std::nullopt, true, RefreshFailure::Offline, 60000},
      {503, "down", 120000, false, RefreshFailure::Retry, 120000},
      {503, "down", 3600000, false, RefreshFailure::Retry, 900000},
      {500, "boom", std::nullopt, false, RefreshFailure::Retry, 60000},
      {429, "slow", 5000, false, RefreshFailure::Retry, 5000},
      {408, "timeout", std::nullopt, false, RefreshFailure::Retry, 60000},
      {401, "expired", std::nullopt, false, RefreshFailure::EndSession, 0},
      {400, "bad", std::nullopt, false, RefreshFailure::EndSession, 0},
  };
  for (const auto& c : cases) {
    auto v = classifyRefreshFailure(c.status, c.message, c.retryAfter, c.offline);
    EXPECT_EQ(v.kind, c.kind) << c.status << " " << c.message;
    EXPECT_EQ(v.retryInMs, c.wait) << c.status << " " << c.message;
  }

  EXPECT_EQ(tokenFingerprint(""), "none");
  EXPECT_EQ(tokenFingerprint("a"), "00000061");
  // The running value is multiplied by 31 before each character is added: 97, then 3105, then
  // 96354, which is 17862 in hex, padded to eight digits.
  EXPECT_EQ(tokenFingerprint("abc"), "00017862");  // 97*961 + 98*31 + 99
}

// The stream mixes CRLF and LF line ends and holds a comment, a two-line data field and an event
// without data. Only two events may come out: the data lines are joined by a newline, and the
// comment and the event without data yield nothing.
TEST(CloudClientRules, EventStreamFormatInAnyChunking) {
  const std::string text =
      ": keep-alive\r\n\r\nevent: collection_change\r\ndata: {\"a\":\r\ndata: 1}\r\nid: 7\r\n\r\n"
      "data: plain\n\nevent: x\n\n";
  // One byte at a time splits every CRLF pair and field name across calls, while 1000 exceeds the
  // text and delivers it whole. Each size gets a fresh parser, as it keeps unfinished input
  // between calls.
  for (size_t chunk : {1u, 3u, 1000u}) {
    SseParser p;
    std::vector<SseEvent> got;
    for (size_t i = 0; i < text.size(); i += chunk) p.feed(text.substr(i, chunk), [&](const SseEvent& e) { got.push_back(e); });
    ASSERT_EQ(got.size(), 2u) << chunk;
    EXPECT_EQ(got[0].event, "collection_change");
    EXPECT_EQ(got[0].data, "{\"a\":\n1}");
    EXPECT_EQ(got[0].id, "7");
    // The name falls back to "message", which shows that "collection_change" does not carry over
    // from the event before.
    EXPECT_EQ(got[1].event, "message");
    EXPECT_EQ(got[1].data, "plain");
  }
}
