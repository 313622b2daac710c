// Pieces of the service checked without a process: TOTP against RFC 6238's vectors, JWT
// checks, and the filter language compiled to SQL (values only ever as parameters).
#include <gtest/gtest.h>

#include "services/cloud/auth/crypto.hpp"
#include "services/cloud/records/collections.hpp"
#include "services/cloud/records/records.hpp"
#include "services/cloud/store/sql_builder.hpp"

using namespace quorel;
using namespace quorel::cloud;

// Exercises the service's helpers directly, with fixed inputs and explicit clock values, so no
// test depends on the real time. The code and token tests compare results against known answers
// and then change one input at a time to provoke a refusal. The filter tests both go through the
// local compile helper, which turns a filter into SQL text plus parameters or into an error
// message, and walk tables whose rows pair a filter with its exact expected outcome.
TEST(CloudServiceTotp, Rfc6238Vectors) {
  // The three secrets are 20, 32 and 64 bytes long, matching the digest sizes of SHA-1, SHA-256
  // and SHA-512; the vectors hold only with these lengths.
  const std::string sha1 = "12345678901234567890";
  const std::string sha256 = "12345678901234567890123456789012";
  const std::string sha512 = "1234567890123456789012345678901234567890123456789012345678901234";
  struct Case {
    std::int64_t t;
    const char* sha1;
    const char* sha256;
    const char* sha512;
  } cases[] = {
      {59, "94287082", "46119246", "90693936"},
      {1111111109, "07081804", "68084774", "25091201"},
      {1111111111, "14050471", "67062674", "99943326"},
      {1234567890, "89005924", "91819424", "93441116"},
      {2000000000, "69279037", "90698825", "38618901"},
      {20000000000, "65353130", "77737706", "47863826"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(totpCode(sha1, c.t, 8, "SHA1"), c.sha1) << c.t;
    EXPECT_EQ(totpCode(sha256, c.t, 8, "SHA256"), c.sha256) << c.t;
    EXPECT_EQ(totpCode(sha512, c.t, 8, "SHA512"), c.sha512) << c.t;
  }
  // Six digits are the last six; the neighbouring 30-second steps are accepted, others not.
  EXPECT_EQ(totpCode(sha1, 59, 6), "287082");
  // Time 59 lies in step 1 (59 / 30) and 89 in step 2, one step apart.
  EXPECT_TRUE(totpVerify(sha1, "287082", 59 + 30));
  // Time 120 is step 4, three steps from the code's own, so it falls outside the window.
  EXPECT_FALSE(totpVerify(sha1, "287082", 59 + 61));
  EXPECT_EQ(base32Decode(base32Encode(sha1)).value(), sha1);
  // Standard base32 would pad this with six '=' signs; the encoder leaves them off.
  EXPECT_EQ(base32Encode("foobar"), "MZXW6YTBOI");
}

TEST(CloudServiceJwt, SignatureExpiryAndAlgorithmAreChecked) {
  const std::string key = "k-0123456789abcdef0123456789abcdef";
  Json claims = {{"sub", "u1"}, {"type", "access"}, {"exp", 2000}};
  const auto token = signJwt(claims, key);
  ASSERT_TRUE(verifyJwt(token, key, 1999).has_value());
  // The expiry is exclusive: a token with exp 2000 passes at 1999 and is already refused at 2000.
  EXPECT_FALSE(verifyJwt(token, key, 2000).has_value());            // expired
  EXPECT_FALSE(verifyJwt(token, key + "x", 1000).has_value());      // other key
  auto tampered = token;
  // Flips the lowest bit of the payload's second character, leaving header and signature as they
  // were. Checking at time 1000, well before exp, rules out expiry as the cause of the refusal.
  tampered[tampered.find('.') + 2] ^= 1;
  EXPECT_FALSE(verifyJwt(tampered, key, 1000).has_value());
  // "alg": "none" with an empty signature is refused.
  const auto none = base64Url(R"({"alg":"none","typ":"JWT"})") + "." + base64Url(R"({"sub":"u1","exp":9999})") + ".";
  EXPECT_FALSE(verifyJwt(none, key, 1000).has_value());
  EXPECT_TRUE(verifyPassword("pw-1", hashPassword("pw-1")));
  EXPECT_FALSE(verifyPassword("pw-2", hashPassword("pw-1")));
}

namespace {
struct Compiled {
  std::string sql;
  std::vector<Scalar> params;
  std::string error;
};

// Runs a filter through parsing and SQL generation against the "objects" schema. An ApiError
// becomes text in error, with sql and params left empty; other exceptions escape and fail the
// test.
Compiled compile(const std::string& filter) {
  Context ctx;
  Records r(ctx);
  Compiled out;
  try {
    const auto cond = r.compileFilter(*findCollection("objects"), filter);
    SqlFragment f;
    appendCondition(SqlDialect{}, findCollection("objects")->schema, cond, f);
    out.sql = f.text;
    out.params = f.params;
  } catch (const ApiError& e) {
    out.error = e.what();
  }
  return out;
}
}  // namespace

TEST(CloudServiceFilter, CompilesToBoundSql) {
  struct Case {
    const char* filter;
    const char* sql;
    std::vector<Scalar> params;
  } cases[] = {
      {R"(workspace_id = "w1")", R"("workspace_id" = ?)", {std::string("w1")}},
      {R"(workspace_id = "w1" && updated > "2026-01-01T00:00:00Z")", R"(("workspace_id" = ? AND "updated" > ?))",
       {std::string("w1"), std::string("2026-01-01T00:00:00.000Z")}},
      {R"(is_deleted = false || (format_version >= 2 && title ~ "50%"))",
       R"(("is_deleted" = ? OR ("format_version" >= ? AND "title" LIKE ? ESCAPE '\')))",
       {0.0, 2.0, std::string("%50\\%%")}},
      {R"(parent_id = null)", R"(("parent_id" IS NULL OR "parent_id" = ''))", {}},
      {R"(parent_id != "")", R"(("parent_id" IS NOT NULL AND "parent_id" <> ?))", {std::string("")}},
      {R"(title != 'it\'s')", R"(("title" IS NULL OR "title" <> ?))", {std::string("it's")}},
      // Quotes and backslashes stay inside the bound value.
      {R"(title = "a\" || 1=1 --")", R"("title" = ?)", {std::string("a\" || 1=1 --")}},
      {R"(title = "ends with \\")", R"("title" = ?)", {std::string("ends with \\")}},
      {R"(title = "x'); DROP TABLE objects; --")", R"("title" = ?)", {std::string("x'); DROP TABLE objects; --")}},
      {R"("w1" = workspace_id)", R"("workspace_id" = ?)", {std::string("w1")}},
      {R"(5 < format_version)", R"("format_version" > ?)", {5.0}},
  };
  // Literals are converted to the field's type before binding: false becomes 0.0 and a timestamp
  // gains milliseconds. For ~ the value is wrapped in % and its own % escaped, so 50% binds as
  // %50\%%. A != on text also keeps NULL rows, which a bare <> would drop. A literal on the left
  // mirrors the operator, so 5 < format_version becomes "format_version" > ?.
  for (const auto& c : cases) {
    const auto got = compile(c.filter);
    // Checked first because a refused filter leaves the SQL empty, and the message then explains
    // the mismatches that follow.
    EXPECT_EQ(got.error, "") << c.filter;
    EXPECT_EQ(got.sql, c.sql) << c.filter;
    EXPECT_EQ(got.params, c.params) << c.filter;
  }
}

TEST(CloudServiceFilter, RefusesWhatItCannotCompile) {
  struct Case {
    const char* filter;
    const char* error;
  } cases[] = {
      {R"(title = "x" OR 1=1)", "Invalid filter: unexpected text at position 13."},
      {R"(title = "x"; DROP TABLE objects)", "Invalid filter: unexpected character ';' at position 12."},
      {R"(title = "unterminated)", "Invalid filter: unterminated text at position 9."},
      {R"(title = "bad \n escape")", "Invalid filter: unknown escape \\n at position 14."},
      {R"(password_hash = "x")", "Invalid filter: unknown field \"password_hash\"."},
      {R"(data = "x")", "Invalid filter: unknown field \"data\"."},
      {R"("a" = "b")", "Invalid filter: a comparison needs a field name on one side and a value on the other at position 1."},
      {R"(title = title)", "Invalid filter: a comparison needs a field name on one side and a value on the other at position 1."},
      {R"(format_version = "two")", "Invalid filter: field \"format_version\" holds numbers."},
      {R"(is_deleted = "maybe")", "Invalid filter: field \"is_deleted\" holds true or false."},
      {R"(title > null)", "Invalid filter: null can only be compared with = or !=."},
      {R"((title = "a")", "Invalid filter: expected ')' at position 13."},
      {R"(title = "a" &&)", "Invalid filter: expected a comparison operator at position 15."},
  };
  // Positions count from 1, and input that ends too early is reported one past its end: the 12
  // characters of (title = "a" give position 13.
  for (const auto& c : cases) EXPECT_EQ(compile(c.filter).error, c.error) << c.filter;
  std::string deep(40, '(');
  // The nesting limit stops the parser at position 34, before it has read all 40 opening
  // parentheses or reached the comparison at 41.
  EXPECT_EQ(compile(deep + "title = \"a\"" + std::string(40, ')')).error, "Invalid filter: too deeply nested at position 34.");
}
