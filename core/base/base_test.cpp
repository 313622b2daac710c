/*
 * Checks the engine's base layer against literal expected results: ids, ISO times, UTF-16
 * measures, JSON text, events, executors, errors, Base64 and durable file writes. FixedRandom,
 * ManualClock and FaultEnv stand in for randomness, time and disk errors, which makes those cases
 * repeatable. The executor test runs on real time, and the file test needs a writable /tmp.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>

#include "core/base/base.hpp"
#include "core/base/env.hpp"

using namespace quorel;
using json = nlohmann::ordered_json;

namespace {
// Hands out consecutive byte values, wrapping from 255 to 0. The counter carries on between fill
// calls, so a second id from the same object would start where the first one ended.
class FixedRandom : public Random {
 public:
  explicit FixedRandom(std::uint8_t start) : next_(start) {}
  void fill(std::uint8_t* out, std::size_t n) override {
    for (std::size_t i = 0; i < n; ++i) out[i] = next_++;
  }

 private:
  std::uint8_t next_;
};
}  // namespace

TEST(Ids, NewIdMapsEachByteModulo36) {
  FixedRandom r(30);  // bytes 30..44 -> '4'..'9','a'..'i' (36 -> 'a')
  EXPECT_EQ(newId(r), "456789abcdefghi");
  FixedRandom high(250);  // 250 % 36 = 34 -> '8'; 255 % 36 = 3 -> 'd'; 0 -> 'a'
  EXPECT_EQ(newId(high).substr(0, 7), "89abcda");
  // The overload without an argument is checked for shape and uniqueness only, since its output
  // can't be predicted. With 36 symbols in 15 places, a repeat within 1000 ids would point to a
  // broken generator, not to chance.
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto id = newId();
    ASSERT_EQ(id.size(), 15u);
    ASSERT_TRUE(isWellFormedId(id));
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Ids, WellFormedAndNormalised) {
  EXPECT_TRUE(isWellFormedId("ABCdef123456789"));
  // Two shapes count as well formed: 15 letters or digits in either case, and the hyphenated
  // 8-4-4-4-12 hexadecimal form.
  EXPECT_TRUE(isWellFormedId("0f8b2c1e-aaaa-bbbb-cccc-123456789abc"));
  EXPECT_FALSE(isWellFormedId("abc"));
  // The length is right here, so the underscore alone causes the refusal.
  EXPECT_FALSE(isWellFormedId("abcdef12345678_"));
  // Differs from the accepted hyphenated id only in its last character, z, which is not a
  // hexadecimal digit.
  EXPECT_FALSE(isWellFormedId("0f8b2c1e-aaaa-bbbb-cccc-123456789abz"));
  // Hyphens go first and the rest is cut to 15 characters: 8 + 4 + 3 of the hexadecimal digits
  // remain.
  EXPECT_EQ(normalizeId("0f8b2c1e-aaaa-bbbb-cccc-123456789abc"), "0f8b2c1eaaaabbb");
  // A short id is filled up with zeros to 15 characters, but an empty one stays empty, so "no id"
  // never turns into a valid-looking id.
  EXPECT_EQ(normalizeId("abc"), "abc000000000000");
  EXPECT_EQ(normalizeId(""), "");
  EXPECT_EQ(normalizeId("abcdefghijklmno"), "abcdefghijklmno");
}

TEST(Clock, IsoRoundTripWithMilliseconds) {
  EXPECT_EQ(isoFromMs(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(isoFromMs(1767225600123), "2026-01-01T00:00:00.123Z");
  // The year 2000 is divisible by 400 and so keeps its leap day, unlike other century years.
  EXPECT_EQ(isoFromMs(951782400000), "2000-02-29T00:00:00.000Z");
  EXPECT_EQ(msFromIso("2026-01-01T00:00:00.123Z"), 1767225600123);
  EXPECT_EQ(msFromIso("2026-01-01"), 1767225600000);
  // One o'clock at +01:00 is midnight UTC, hence the same value as the date-only text above.
  EXPECT_EQ(msFromIso("2026-01-01T01:00:00+01:00"), 1767225600000);
  EXPECT_EQ(msFromIso("not a date"), std::nullopt);
  ManualClock c(1000);
  c.advance(500);
  EXPECT_EQ(c.nowIso(), "1970-01-01T00:00:01.500Z");
}

TEST(Utf16, LengthCutCompare) {
  const std::string smile = "\xF0\x9F\x98\x80";  // U+1F600: two code units
  EXPECT_EQ(utf16Length("abc"), 3u);
  // Two UTF-8 bytes but a single code unit, which shows that the length is not a byte count.
  EXPECT_EQ(utf16Length("\xC3\xA9"), 1u);
  EXPECT_EQ(utf16Length("a" + smile), 3u);
  // A cut that would split the pair keeps neither half.
  EXPECT_EQ(utf16Cut("a" + smile + "b", 2), "a");
  // One unit for the letter and two for the pair make exactly 3, so the pair survives whole.
  EXPECT_EQ(utf16Cut("a" + smile + "b", 3), "a" + smile);
  EXPECT_EQ(utf16Cut("abc", 10), "abc");
  // U+FF5E sorts after U+1F600 by code units (0xFF5E > 0xD83D), unlike by code points.
  EXPECT_GT(utf16Compare("\xEF\xBD\x9E", smile), 0);
  EXPECT_LT(utf16Compare("a", "b"), 0);
  EXPECT_LT(utf16Compare("ab", "abc"), 0);
  EXPECT_EQ(utf16Compare(smile, smile), 0);
  EXPECT_EQ(fromUtf16(toUtf16("x" + smile)), "x" + smile);
  // Lower-casing has to reach beyond ASCII, as the accented and stroked letters show.
  EXPECT_EQ(lowerCase("ÀBC Ł"), "àbc ł");
}

TEST(JsJson, NumbersPrintLikeJavaScript) {
  // Expected texts produced by node's String(number).
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0"}, {-0.0, "0"}, {1, "1"}, {-1, "-1"}, {0.1, "0.1"}, {1.0 / 3, "0.3333333333333333"},
      {1e21, "1e+21"}, {1e-7, "1e-7"}, {123e-20, "1.23e-18"}, {1.5e-7, "1.5e-7"},
      {123456789012345680000.0, "123456789012345680000"}, {1e20, "100000000000000000000"},
      {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e+308"}, {0.000001, "0.000001"},
      {9007199254740992.0, "9007199254740992"}, {100, "100"}, {1.25, "1.25"}, {-2.5e-10, "-2.5e-10"}};
  // Every value takes both routes, the bare number formatter and the JSON printer, which must
  // agree. The table straddles the switch to exponent form at each end: 1e20 and 0.000001 print in
  // full, 1e21 and 1e-7 do not.
  for (const auto& [v, text] : cases) {
    EXPECT_EQ(jsNumberToString(v), text) << text;
    EXPECT_EQ(jsStringify(json(v)), text) << text;
  }
  // JSON has no notation for infinity, so it prints as null, as JSON.stringify does.
  EXPECT_EQ(jsStringify(json(std::numeric_limits<double>::infinity())), "null");
  // 2^53 + 1 has no exact double. Integers must be rounded as JavaScript numbers are, even though
  // the json value holds all 64 bits.
  EXPECT_EQ(jsStringify(json(9007199254740993LL)), "9007199254740992");
  EXPECT_EQ(jsStringify(json(42)), "42");
}

TEST(JsJson, StructureAndEscapesMatchStringify) {
  // The string mixes characters that need escaping (a control character, newline, quote,
  // backslash) with multi-byte ones that must pass through unchanged, U+2028 included. The empty
  // containers are spelled out because empty braces would not say whether an object or an array is
  // meant.
  nlohmann::ordered_json v = {{"a", {1, {{"b", "x\x01\n\"\\\xC3\xA9\xF0\x9F\x98\x80\xE2\x80\xA8"}}}},
                              {"e", nlohmann::ordered_json::object()},
                              {"f", nlohmann::ordered_json::array()}};
  // Produced by node: JSON.stringify(v, null, 2)
  EXPECT_EQ(jsStringify(v, 2),
            "{\n  \"a\": [\n    1,\n    {\n      \"b\": \"x\\u0001\\n\\\"\\\\\xC3\xA9\xF0\x9F\x98\x80\xE2\x80\xA8\"\n"
            "    }\n  ],\n  \"e\": {},\n  \"f\": []\n}");
  EXPECT_EQ(jsStringify(v), "{\"a\":[1,{\"b\":\"x\\u0001\\n\\\"\\\\\xC3\xA9\xF0\x9F\x98\x80\xE2\x80\xA8\"}],\"e\":{},\"f\":[]}");
  // Key order is kept for ordered values.
  nlohmann::ordered_json o;
  o["z"] = 1;
  o["a"] = true;
  o["m"] = nullptr;
  EXPECT_EQ(jsStringify(o), "{\"z\":1,\"a\":true,\"m\":null}");
  // The byte 0xFF never occurs in valid UTF-8. It must come out as U+FFFD, whereas nlohmann's own
  // dump throws on it by default.
  EXPECT_EQ(jsStringify(json("bad\xFFtext")), "\"bad\xEF\xBF\xBDtext\"");
}

TEST(Events, SubscribersReceiveEventsAndThrowingOnesAreSkipped) {
  EventBus bus;
  EventRecorder rec(bus);
  // Throws on both events below. Neither emit may let the exception out, and the recorder must
  // still get both.
  int id = bus.subscribe([](const std::string&, const json&) { throw std::runtime_error("x"); });
  bus.emit("quorel:contentChanged", json{{"objectId", "abc"}});
  bus.emit("storage");
  bus.unsubscribe(id);
  auto ev = rec.events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].name, "quorel:contentChanged");
  EXPECT_EQ(ev[0].detailJson, "{\"objectId\":\"abc\"}");
  // An event emitted without a detail is recorded as JSON null, not as an empty text.
  EXPECT_EQ(ev[1].detailJson, "null");
}

TEST(Executors, SerialRunsInOrderAndDelaysRunLater) {
  SerialExecutor ex;
  std::vector<int> order;
  std::mutex mu;
  // Posted first but due last, so the final order proves that the delay counts and not the order
  // of posting. The lock is there because tasks may run on another thread than the checks.
  ex.postAfter(std::chrono::milliseconds(30), [&] { std::lock_guard l(mu); order.push_back(3); });
  // The index is captured by value because the loop variable may be gone by the time the task
  // runs.
  for (int i = 0; i < 2; ++i) ex.post([&, i] { std::lock_guard l(mu); order.push_back(i); });
  // This drain must return without waiting for the delayed task, or 3 would already be in the list
  // checked next.
  ex.drain();
  {
    std::lock_guard l(mu);
    EXPECT_EQ(order, (std::vector<int>{0, 1}));
  }
  // Sleeping 60 ms takes the test past the 30 ms delay, so the task is due before the second
  // drain.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  ex.drain();
  std::lock_guard l(mu);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 3}));
}

TEST(Errors, CarryMessageAndCode) {
  try {
    throw EngineError("IndexedDB is unavailable in this runtime.", "IDB_UNAVAILABLE");
  } catch (const EngineError& e) {
    EXPECT_STREQ(e.what(), "IndexedDB is unavailable in this runtime.");
    EXPECT_EQ(e.code(), "IDB_UNAVAILABLE");
  }
}

TEST(Base64, RoundTripsLikeBtoa) {
  // The input has 34 bytes: eleven groups of three and one byte over, hence two padding signs.
  EXPECT_EQ(base64Encode("[\"2026-01-01T00:00:00.000Z\",\"abc\"]"),
            "WyIyMDI2LTAxLTAxVDAwOjAwOjAwLjAwMFoiLCJhYmMiXQ==");
  // Lengths 0 to 4 cover full groups and both tails. The last string needs its explicit length
  // because it starts with a NUL byte.
  for (const std::string& s : std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)})
    EXPECT_EQ(base64Decode(base64Encode(s)).value(), s);
  EXPECT_FALSE(base64Decode("ab$c").has_value());
}

TEST(Json, ParsesAsABrowserDoes) {
  struct Case {
    const char* text;
    const char* printed;  // jsStringify of the result; null when refused
  };
  // One level beyond the nesting limit; the next text sits exactly on it and must still parse.
  // Both strings have to outlive the table, which keeps only their c_str pointers.
  const std::string deep = std::string(1001, '[') + std::string(1001, ']');
  const std::string deepest = std::string(1000, '[') + std::string(1000, ']');
  // One expected literal is split before its b because b is a hexadecimal digit and would
  // otherwise be read as part of the \xBD escape.
  const Case cases[] = {
      {R"({"z":1,"a":{"y":2,"b":3}})", R"({"z":1,"a":{"y":2,"b":3}})"},  // insertion order kept
      {"9223372036854775808", "9223372036854776000"},                    // 2^63: the nearest double
      {"-9223372036854775808", "-9223372036854776000"},
      {"18446744073709551615", "18446744073709552000"},
      {"9007199254740993", "9007199254740992"},
      {"[1.0,-0,1.5e300]", "[1,0,1.5e+300]"},
      {R"("a\ud800b")", "\"a\xEF\xBF\xBD" "b\""},                       // lone high surrogate
      {R"("\udc00")", "\"\xEF\xBF\xBD\""},                              // lone low surrogate
      {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},                    // a pair stays a pair
      {R"(["\\ud800"])", R"(["\\ud800"])"},                             // an escaped backslash is no escape
      {deepest.c_str(), deepest.c_str()},
      {deep.c_str(), nullptr},
      {"{\"a\":", nullptr},
  };
  for (const auto& c : cases) {
    if (c.printed) {
      EXPECT_EQ(jsStringify(parseJson(c.text)), c.printed) << c.text;
    } else {
      // The two entry points must refuse the same texts, one by throwing and the other by
      // returning a discarded value.
      EXPECT_THROW(parseJson(c.text), EngineError) << c.text;
      EXPECT_TRUE(parseJsonOrDiscarded(c.text).is_discarded());
    }
  }
  // The table has already shown that this text throws, so only the wording is checked here.
  try {
    parseJson(deep);
  } catch (const EngineError& e) {
    EXPECT_EQ(std::string(e.what()), "JSON is nested more than 1000 levels deep");
  }
}

TEST(Env, AtomicWriteLeavesTheOldFileWholeWhateverStepFails) {
  // mkdtemp writes the generated name over the X characters, so this must be a writable array and
  // not a pointer to a literal.
  char tmpl[] = "/tmp/quorel-env-XXXXXX";
  const std::filesystem::path dir = mkdtemp(tmpl);
  const auto target = dir / "config.json";
  writeFileAtomically(target, "old");
  for (auto op : {FaultEnv::Op::Write, FaultEnv::Op::Fsync, FaultEnv::Op::Rename}) {
    // A fresh FaultEnv per step keeps a fault armed for one operation from leaking into the next.
    FaultEnv env;
    env.failNth(op, 1);
    EXPECT_THROW(writeFileAtomically(env, target, "new"), EngineError);
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old");
    // A count of one means that only config.json is left and the temporary file was removed.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1) << "a temporary file was left";
  }
  FaultEnv full;
  // The 21 bytes written below exceed this budget of 2, so the write fails as on a full disk.
  full.diskFullAfter(2);
  try {
    writeFileAtomically(full, target, "longer than two bytes");
    FAIL();
  } catch (const EngineError& e) {
    EXPECT_NE(std::string(e.what()).find("No space left"), std::string::npos) << e.what();
  }
  // After four failed attempts a normal write must still replace the file.
  writeFileAtomically(target, "new");
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
  std::filesystem::remove_all(dir);
}
