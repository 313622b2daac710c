// The service as clients meet it: a real quorel-cloud process on a loopback port.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "core/base/clock.hpp"
#include "services/cloud/auth/crypto.hpp"
#include "services/cloud/testing/cloud_service_process.hpp"
#include "services/cloud/tests/api_client.hpp"

using namespace quorel::cloud;
using namespace quorel::cloud::test;

namespace {

// Starts on first use and lives until the test program ends. Tests that use it see one common data
// folder, so they take addresses from unique() and ids from rid(). A test that counts mails,
// injects faults or changes limits launches a process of its own.
CloudServiceProcess& shared() {
  static CloudServiceProcess svc;
  return svc;
}

CloudServiceProcess::Options options(bool testIdp, bool faults, std::string configJson = {}) {
  CloudServiceProcess::Options o;
  o.testIdp = testIdp;
  o.faults = faults;
  o.configJson = std::move(configJson);
  return o;
}

std::string unique(const std::string& prefix) {
  static int n = 0;
  return prefix + std::to_string(++n) + "-" + std::to_string(::getpid()) + "@example.test";
}

// 15-character ids that differ per call.
std::string rid(char tag) {
  static int n = 0;
  char buf[32];
  // One tag character and 14 zero-padded digits make 15 characters. In process 4321 a first call
  // with 'w' gives "w00000004321001". The counter is shared by all tags, so ids differ even in
  // their digits.
  std::snprintf(buf, sizeof buf, "%c%014d", tag, ++n + ::getpid() * 1000);
  return std::string(buf).substr(0, 15);
}

}  // namespace

// Follows one account through its whole session: register, log in, use the access token, trade the
// refresh token for a new one, and log out. Each step uses what the previous one returned.
TEST(CloudServiceAuth, RegisterLoginRefreshLogout) {
  Api api(shared().port());
  const auto email = unique("flow");
  const auto reg = api.signUp(email, "a long password");
  ASSERT_FALSE(api.token.empty());
  EXPECT_EQ(reg["user"]["email"], email);
  ASSERT_TRUE(reg["refreshToken"].is_string());

  // Registration needs both consents, a plausible address and a real password.
  auto bad = api.post("/auth/register", J{{"email", unique("x")}, {"password", "a long password"}, {"acceptTerms", true}});
  // Only acceptTerms was sent, so the missing privacy consent is enough for a refusal.
  EXPECT_EQ(bad.status, 400);
  // Both consents are present this time, which leaves the address already registered above as the
  // reason for the 400.
  bad = api.post("/auth/register", J{{"email", email}, {"password", "a long password"}, {"acceptTerms", true}, {"acceptPrivacy", true}});
  EXPECT_EQ(bad.status, 400);  // taken

  auto wrong = api.post("/auth/login", J{{"email", email}, {"password", "not it"}});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body["error"], "Invalid email or password.");

  // Blanks around the address must not stop a login, so the service has to trim it before looking
  // up the account.
  auto login = api.post("/auth/login", J{{"email", "  " + email + " "}, {"password", "a long password"}});
  ASSERT_EQ(login.status, 200) << login.text;
  const auto access = login.body["accessToken"].get<std::string>();
  const auto refresh = login.body["refreshToken"].get<std::string>();
  // The access token is a JWT whose payload carries exp 15 minutes ahead.
  const auto payload = J::parse(*base64UrlDecode(access.substr(access.find('.') + 1, access.rfind('.') - access.find('.') - 1)));
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // 900 seconds are the 15 minutes; the tolerance of 5 covers whole-second rounding and the time
  // between issuing the token and reading the clock here.
  EXPECT_NEAR(payload["exp"].get<double>(), now + 900, 5);
  api.token = access;
  EXPECT_EQ(api.get("/api/collections/users/records/" + login.body["user"]["id"].get<std::string>()).status, 200);

  auto refreshed = api.post("/auth/refresh", J{{"refreshToken", refresh}});
  ASSERT_EQ(refreshed.status, 200) << refreshed.text;
  // A refresh hands out a new refresh token each time, so a client must store the answer's token
  // and drop the one it sent.
  EXPECT_NE(refreshed.body["refreshToken"], refresh);
  EXPECT_EQ(refreshed.body["user"]["email"], email);

  // Logout takes the newest refresh token; the next line shows that this token no longer opens a
  // session.
  EXPECT_EQ(api.post("/auth/logout", J{{"refreshToken", refreshed.body["refreshToken"]}}).status, 204);
  EXPECT_EQ(api.post("/auth/refresh", J{{"refreshToken", refreshed.body["refreshToken"]}}).status, 401);
  EXPECT_EQ(api.post("/auth/refresh", J::object()).body["error"], "No refresh token available.");
  // A bearer token that cannot be verified is refused outright, not treated as a request without a
  // user.
  api.token = "not-a-token";
  EXPECT_EQ(api.get("/api/collections/objects/records").status, 401);
}

// Refresh tokens form a line in which each use replaces the token by its successor. Presenting a
// replaced token again ends the whole line, so its successor stops working too and the user has to
// log in anew.
TEST(CloudServiceAuth, RefreshTokenUsedTwiceIsRefusedAndEndsItsLine) {
  Api api(shared().port());
  const auto first = api.signUp(unique("twice"))["refreshToken"].get<std::string>();
  auto second = api.post("/auth/refresh", J{{"refreshToken", first}});
  ASSERT_EQ(second.status, 200);
  auto again = api.post("/auth/refresh", J{{"refreshToken", first}});
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.body["error"], "The refresh token was already used or revoked.");
  // The reuse revoked the token that the first refresh handed out as well.
  EXPECT_EQ(api.post("/auth/refresh", J{{"refreshToken", second.body["refreshToken"]}}).status, 401);
}

TEST(CloudServiceAuth, LoginAttemptsAreLimitedWithRetryAfter) {
  // A limit of three keeps the test short, and the separate process keeps the lowered limit away
  // from the other tests.
  CloudServiceProcess svc(options(false, false, R"({"limits": {"loginFailuresPerEmail": 3, "loginFailureWindowSec": 600}})"));
  Api api(svc.port());
  const auto email = unique("limit");
  api.signUp(email, "the right password");
  // Three wrong passwords use up the allowance, so the fourth attempt gets 429 although its
  // password is right: the limit is checked regardless of whether the password would match.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(api.post("/auth/login", J{{"email", email}, {"password", "wrong"}}).status, 401);
  auto limited = api.post("/auth/login", J{{"email", email}, {"password", "the right password"}});
  EXPECT_EQ(limited.status, 429);
  const auto retry = std::stoi(limited.header("Retry-After"));
  // Retry-After is what remains of the 600-second window. The range from 591 to 600 allows the
  // steps since the first failure to take a few seconds.
  EXPECT_GT(retry, 590);
  EXPECT_LE(retry, 600);
  // Another address is not held back by this one's failures.
  const auto other = unique("limit");
  api.signUp(other, "the right password");
  EXPECT_EQ(api.post("/auth/login", J{{"email", other}, {"password", "the right password"}}).status, 200);
}

// Covers sign-in by mailed code, then a login that needs an authenticator code, then the same kind
// of login finished by mail. It runs its own process because it checks the exact number of mails
// in the outbox.
TEST(CloudServiceAuth, EmailCodeSignInAndSecondFactors) {
  CloudServiceProcess svc;
  Api api(svc.port());
  const auto email = unique("mfa");
  api.signUp(email, "the right password");

  // One-time code sign-in through the outbox.
  auto otp = api.post("/auth/request-otp", J{{"email", email}});
  ASSERT_EQ(otp.status, 200);
  auto mails = svc.outbox();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0]["to"], email);
  EXPECT_EQ(mails[0]["otpId"], otp.body["otpId"]);
  const auto code = mails[0]["code"].get<std::string>();
  // Picks a code that is sure to differ from the mailed one, even if that happens to be "000000".
  // The wrong try must not use up the otpId, because the next call succeeds with it.
  EXPECT_EQ(api.post("/auth/verify-otp", J{{"otpId", otp.body["otpId"]}, {"code", "000000" == code ? "111111" : "000000"}}).status, 400);
  auto session = api.post("/auth/verify-otp", J{{"otpId", otp.body["otpId"]}, {"code", code}});
  ASSERT_EQ(session.status, 200) << session.text;
  EXPECT_EQ(session.body["user"]["email"], email);
  EXPECT_EQ(api.post("/auth/verify-otp", J{{"otpId", otp.body["otpId"]}, {"code", code}}).status, 400);  // used
  // An unknown address gets an answer of the same shape and no mail.
  EXPECT_TRUE(api.post("/auth/request-otp", J{{"email", unique("nobody")}}).body.contains("otpId"));
  // Still one mail: the answer for the unknown address looks the same to the caller, and only the
  // outbox shows the difference.
  EXPECT_EQ(svc.outbox().size(), 1u);

  // Authenticator: set up, switch on with a first code; sign-in then asks for it.
  api.token = session.body["accessToken"];
  auto setup = api.post("/auth/totp/setup", J::object());
  ASSERT_EQ(setup.status, 200);
  // The setup answer carries the secret as base32 text, while totpCode() needs the raw bytes.
  const auto secret = *base32Decode(setup.body["secret"].get<std::string>());
  // Read once and used for every code in this test, so enabling and signing in send the same
  // digits. The test therefore relies on the service accepting, at sign-in, the code that switched
  // the method on.
  const auto nowSec = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_EQ(api.post("/auth/totp/enable", J{{"code", totpCode(secret, nowSec)}}).status, 204);
  auto challenge = api.post("/auth/login", J{{"email", email}, {"password", "the right password"}});
  // With a second factor on, a right password still gives 401, but the body carries an mfaId and
  // the usable methods. Clients have to look for mfaId to tell this from a wrong password.
  ASSERT_EQ(challenge.status, 401);
  ASSERT_TRUE(challenge.body["mfaId"].is_string());
  EXPECT_EQ(challenge.body["preferredMethod"], "totp");
  EXPECT_EQ(challenge.body["methods"], J::array({"totp"}));
  const auto mfaId = challenge.body["mfaId"];
  // A wrong code leaves the challenge open: the next call finishes the login with the same mfaId.
  EXPECT_EQ(api.post("/auth/verify-mfa", J{{"mfaId", mfaId}, {"method", "totp"}, {"code", "123"}}).status, 400);
  auto ok = api.post("/auth/verify-mfa", J{{"challengeId", mfaId}, {"mfaId", mfaId}, {"method", "totp"},
                                            {"code", totpCode(secret, nowSec)}});
  ASSERT_EQ(ok.status, 200) << ok.text;
  // A challenge that has produced a session is spent, even for a code that was right a moment ago.
  EXPECT_EQ(api.post("/auth/verify-mfa", J{{"mfaId", mfaId}, {"method", "totp"}, {"code", totpCode(secret, nowSec)}}).status, 400);

  // Switching to the e-mailed code on the same challenge: request-otp with the mfaId.
  auto again = api.post("/auth/login", J{{"email", email}, {"password", "the right password"}});
  const auto mfa2 = again.body["mfaId"];
  // Passing the mfaId ties the mailed code to the open challenge. The answer's otpId must go along
  // with the code in verify-mfa, beside the mfaId.
  auto sent = api.post("/auth/request-otp", J{{"email", email}, {"mfaId", mfa2}, {"challengeId", mfa2}});
  ASSERT_EQ(sent.status, 200) << sent.text;
  // The outbox is ordered oldest first, so back() is the mail just sent.
  const auto mail = svc.outbox().back();
  EXPECT_EQ(mail["kind"], "mfa");
  auto viaEmail = api.post("/auth/verify-mfa", J{{"challengeId", mfa2}, {"mfaId", mfa2}, {"otpId", sent.body["otpId"]},
                                                  {"method", "email_otp"}, {"code", mail["code"]}});
  EXPECT_EQ(viaEmail.status, 200) << viaEmail.text;
}

TEST(CloudServiceAuth, PasswordResetByMailedLink) {
  CloudServiceProcess svc;
  Api api(svc.port());
  const auto email = unique("reset");
  // Kept from before the reset, to show at the end that changing the password also ends sessions
  // already open.
  const auto refresh = api.signUp(email, "old password 1")["refreshToken"];
  EXPECT_EQ(api.post("/auth/request-password-reset", J{{"email", email}}).status, 204);
  // An unknown address gets the same 204 as a known one; the mail count below shows that nothing
  // was sent for it.
  EXPECT_EQ(api.post("/auth/request-password-reset", J{{"email", unique("none")}}).status, 204);
  const auto mails = svc.outbox();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0]["kind"], "password-reset");
  // An unknown token changes nothing, and the mailed token still works afterwards.
  EXPECT_EQ(api.post("/auth/confirm-password-reset", J{{"token", "nope"}, {"password", "new password 1"}}).status, 400);
  EXPECT_EQ(api.post("/auth/confirm-password-reset", J{{"token", mails[0]["token"]}, {"password", "new password 1"}}).status, 204);
  EXPECT_EQ(api.post("/auth/login", J{{"email", email}, {"password", "old password 1"}}).status, 401);
  EXPECT_EQ(api.post("/auth/login", J{{"email", email}, {"password", "new password 1"}}).status, 200);
  // Sessions from before the reset end.
  EXPECT_EQ(api.post("/auth/refresh", J{{"refreshToken", refresh}}).status, 401);
}

// Sets three users against one workspace: its owner, a viewer and a stranger. What a user may not
// see answers 404 or an empty list, and what it may see but not change answers 403.
TEST(CloudServiceAccess, MembersOnlyAndViewersReadOnly) {
  Api owner(shared().port()), viewer(shared().port()), stranger(shared().port());
  owner.signUp(unique("owner"));
  viewer.signUp(unique("viewer"));
  stranger.signUp(unique("stranger"));
  const auto ws = owner.workspace(rid('w'));
  const auto other = stranger.workspace(rid('w'));
  ASSERT_EQ(owner.create("workspace_members", J{{"workspace_id", ws}, {"user_id", viewer.userId}, {"role", "viewer"}}).status, 200);
  auto obj = owner.create("objects", J{{"workspace_id", ws}, {"title", "secret plan"}, {"type", "page"}});
  ASSERT_EQ(obj.status, 200);
  const auto objId = obj.body["id"].get<std::string>();

  // A stranger neither lists, reads, writes nor adds itself.
  EXPECT_EQ(stranger.list("objects", "workspace_id = \"" + ws + "\"").body["totalItems"], 0);
  // Reading and patching give 404, the answer for an id that does not exist, so a stranger cannot
  // learn that the object is there.
  EXPECT_EQ(stranger.get("/api/collections/objects/records/" + objId).status, 404);
  EXPECT_EQ(stranger.patch("/api/collections/objects/records/" + objId, J{{"title", "x"}}).status, 404);
  EXPECT_EQ(stranger.create("objects", J{{"workspace_id", ws}, {"title", "in"}}).status, 403);
  EXPECT_EQ(stranger.create("workspace_members", J{{"workspace_id", ws}, {"user_id", stranger.userId}, {"role", "owner"}}).status, 403);
  EXPECT_EQ(stranger.get("/api/workspaces/" + ws + "/members").status, 404);
  // ... nor moves its own object into the workspace.
  auto own = stranger.create("objects", J{{"workspace_id", other}, {"title", "mine"}});
  // The stranger may edit this object where it is, so the refusal has to come from checking the
  // target workspace as well as the present one.
  EXPECT_EQ(stranger.patch("/api/collections/objects/records/" + own.body["id"].get<std::string>(), J{{"workspace_id", ws}}).status, 403);

  // A viewer reads but does not write; its own presence row is allowed.
  EXPECT_EQ(viewer.get("/api/collections/objects/records/" + objId).body["title"], "secret plan");
  // Here the answer is 403 and not 404, since the viewer can read the object anyway.
  EXPECT_EQ(viewer.patch("/api/collections/objects/records/" + objId, J{{"title", "changed"}}).status, 403);
  EXPECT_EQ(viewer.del("/api/collections/objects/records/" + objId).status, 403);
  EXPECT_EQ(viewer.create("objects", J{{"workspace_id", ws}, {"title", "new"}}).status, 403);
  // No workspace_id is sent, so the service has to find the workspace, and with it the viewer's
  // role, through the object.
  EXPECT_EQ(viewer.create("object_properties", J{{"object_id", objId}, {"key", "k"}, {"value_text", "v"}}).status, 403);
  EXPECT_EQ(viewer.create("presence", J{{"workspace_id", ws}, {"user_id", viewer.userId}, {"session_id", "s1"}}).status, 200);
  // Same workspace and same role as the line before; only the foreign user_id makes the
  // difference.
  EXPECT_EQ(viewer.create("presence", J{{"workspace_id", ws}, {"user_id", owner.userId}, {"session_id", "s2"}}).status, 403);

  // Users: own record in full, co-members' public fields, strangers not at all; own fields only.
  EXPECT_EQ(viewer.get("/api/collections/users/records/" + owner.userId).body.contains("timezone"), false);
  EXPECT_EQ(stranger.get("/api/collections/users/records/" + owner.userId).status, 404);
  EXPECT_EQ(viewer.patch("/api/collections/users/records/" + owner.userId, J{{"name", "x"}}).status, 403);
  // The patch mixes a field the user may change with one it may not. The request goes through, the
  // timezone is stored and the e-mail address stays as it was.
  auto renamed = viewer.patch("/api/collections/users/records/" + viewer.userId, J{{"timezone", "Europe/Oslo"}, {"email", "evil@x.test"}});
  EXPECT_EQ(renamed.body["timezone"], "Europe/Oslo");
  EXPECT_NE(renamed.body["email"], "evil@x.test");

  // Members: list; the viewer may leave; the owner may not.
  auto members = owner.get("/api/workspaces/" + ws + "/members");
  ASSERT_EQ(members.status, 200);
  EXPECT_EQ(members.body["members"].size(), 2u);
  // Memberships are deleted by the id of their row, which workspace() does not return, so the row
  // is looked up by workspace and user.
  auto mine = owner.list("workspace_members", "workspace_id = \"" + ws + "\" && user_id = \"" + owner.userId + "\"");
  auto leave = owner.del("/api/collections/workspace_members/records/" + mine.body["items"][0]["id"].get<std::string>());
  EXPECT_EQ(leave.status, 409);
  EXPECT_EQ(leave.body["error"], "Owners cannot leave their workspace. Transfer ownership or delete the workspace instead.");
  auto vrow = viewer.list("workspace_members", "user_id = \"" + viewer.userId + "\"");
  EXPECT_EQ(viewer.del("/api/collections/workspace_members/records/" + vrow.body["items"][0]["id"].get<std::string>()).status, 204);
  // Leaving takes effect at once: the object the viewer read earlier is now as absent for it as
  // for a stranger.
  EXPECT_EQ(viewer.get("/api/collections/objects/records/" + objId).status, 404);

  // Deleting the workspace (owner) takes its records along.
  EXPECT_EQ(owner.del("/api/collections/workspaces/records/" + ws).status, 204);
  // Even the former owner gets 404, and no membership rows are left in the list below.
  EXPECT_EQ(owner.get("/api/collections/objects/records/" + objId).status, 404);
  EXPECT_EQ(owner.list("workspace_members", "workspace_id = \"" + ws + "\"").body["totalItems"], 0);
}

TEST(CloudServiceRecords, ServiceFieldsUniqueKeysAndWorkspaceFromObject) {
  Api api(shared().port());
  api.signUp(unique("rec"));
  const auto ws = api.workspace(rid('w'));
  const auto ws2 = api.workspace(rid('w'));
  const auto objId = rid('o');
  // The client may choose the id, but the values it sends for created and updated must be replaced
  // by the service's own times.
  auto obj = api.create("objects", J{{"id", objId}, {"workspace_id", ws}, {"title", "T"}, {"created", "1999"}, {"updated", "1999"}});
  ASSERT_EQ(obj.status, 200) << obj.text;
  EXPECT_EQ(obj.body["id"], objId);
  EXPECT_NE(obj.body["created"], "1999");
  EXPECT_EQ(api.create("objects", J{{"id", objId}, {"workspace_id", ws}}).body["error"],
            "A record with id " + objId + " already exists.");
  EXPECT_EQ(api.create("objects", J{{"id", "short"}, {"workspace_id", ws}}).status, 400);

  // `updated` rises with every write of a record, with milliseconds.
  std::string last = obj.body["updated"];
  for (int i = 0; i < 5; ++i) {
    auto u = api.patch("/api/collections/objects/records/" + objId, J{{"title", "T" + std::to_string(i)}});
    // Text comparison is enough because the times have a fixed width of 24 characters, as in
    // "2026-01-01T00:00:00.000Z". The rise must be strict, so two writes within one millisecond
    // still need different values.
    EXPECT_GT(u.body["updated"].get<std::string>(), last);
    EXPECT_EQ(u.body["updated"].get<std::string>().size(), 24u);
    last = u.body["updated"];
  }

  // Properties and bodies: workspace from the object, one per key / per object.
  auto p1 = api.create("object_properties", J{{"object_id", objId}, {"key", "status"}, {"value_text", "a"}, {"workspace_id", ws2}});
  ASSERT_EQ(p1.status, 200) << p1.text;
  EXPECT_EQ(p1.body["workspace_id"], ws);
  // Creating a property whose object and key already exist updates that row. The answer keeps the
  // first row's id, not the new id sent here, and carries the new value "b".
  auto p2 = api.create("object_properties", J{{"id", rid('p')}, {"object_id", objId}, {"key", "status"}, {"value_text", "b"}});
  EXPECT_EQ(p2.body["id"], p1.body["id"]);
  EXPECT_EQ(p2.body["value_text"], "b");
  auto c1 = api.create("content", J{{"object_id", objId}, {"content_json", J{{"type", "doc"}}}});
  // Bodies follow the same rule with the object alone as the key, so the second create returns
  // c1's id and the list holds a single row.
  auto c2 = api.create("content", J{{"object_id", objId}, {"content_json", J{{"type", "doc"}, {"content", J::array()}}}});
  EXPECT_EQ(c1.body["id"], c2.body["id"]);
  EXPECT_EQ(api.list("content", "object_id = \"" + objId + "\"").body["totalItems"], 1);
  EXPECT_EQ(api.create("content", J{{"object_id", rid('x')}}).status, 400);

  // Moving the object moves its rows.
  ASSERT_EQ(api.patch("/api/collections/objects/records/" + objId, J{{"workspace_id", ws2}}).status, 200);
  EXPECT_EQ(api.get("/api/collections/content/records/" + c1.body["id"].get<std::string>()).body["workspace_id"], ws2);
  EXPECT_EQ(api.get("/api/collections/object_properties/records/" + p1.body["id"].get<std::string>()).body["workspace_id"], ws2);

  // fields picks keys; sort by a whitelisted field only.
  auto picked = api.get("/api/collections/objects/records/" + objId + "?fields=id,title");
  // "T4" is what the last round of the loop above wrote; the comparison also fails if any key
  // beyond the two requested comes back.
  EXPECT_EQ(picked.body, (J{{"id", objId}, {"title", "T4"}}));
  EXPECT_EQ(api.get("/api/collections/objects/records?sort=-password").status, 400);
  EXPECT_EQ(api.get("/api/collections/nothing/records").status, 404);
  // An internal table gets the same 404 as a name that does not exist.
  EXPECT_EQ(api.get("/api/collections/_accounts/records").status, 404);
}

TEST(CloudServiceRecords, FiltersAnswerAsTheTableSays) {
  Api api(shared().port());
  api.signUp(unique("filter"));
  const auto ws = api.workspace(rid('w'));
  // Each row has a letter by which the cases name it. The titles hold characters that are awkward
  // in a filter: a quote, a trailing backslash, a percent sign and nothing at all. Only "d" has a
  // parent_id.
  const std::vector<std::pair<std::string, J>> rows = {
      {"a", J{{"title", "plain"}, {"format_version", 1}, {"is_deleted", false}}},
      {"b", J{{"title", "quote \" inside"}, {"format_version", 2}, {"is_deleted", true}}},
      {"c", J{{"title", "ends with \\"}, {"format_version", 3}, {"is_deleted", false}}},
      {"d", J{{"title", "50% off"}, {"format_version", 4}, {"is_deleted", false}, {"parent_id", "p1"}}},
      {"e", J{{"title", ""}, {"format_version", 5}, {"is_deleted", false}}},
  };
  std::map<std::string, std::string> ids;
  // Each row is taken as a copy because rows is const and the workspace has to be added before the
  // create.
  for (auto [name, rec] : rows) {
    rec["workspace_id"] = ws;
    ids[name] = api.create("objects", rec).body["id"];
  }
  const std::string scope = "workspace_id = \"" + ws + "\" && ";
  // expect holds row letters and counts only when status is 200. "~" means contains, without
  // regard to case, and "%" is an ordinary character: "%" alone finds just "d". A missing
  // parent_id equals null. An escaped quote stays inside its string, so the case with an escaped
  // "|| workspace_id" compares one odd title and finds nothing, while an unknown field, a bare 1 =
  // 1 or the word OR is refused.
  struct Case {
    std::string filter;
    std::set<std::string> expect;
    int status = 200;
  } cases[] = {
      {"title = \"plain\"", {"a"}},
      {"title = \"quote \\\" inside\"", {"b"}},
      {"title = \"ends with \\\\\"", {"c"}},
      {"title ~ \"50%\"", {"d"}},
      {"title ~ \"%\"", {"d"}},
      {"title ~ \"PLAIN\"", {"a"}},
      {"is_deleted = true", {"b"}},
      {"(format_version > 1 && format_version <= 3) || title = \"\"", {"b", "c", "e"}},
      {"parent_id = null", {"a", "b", "c", "e"}},
      {"parent_id != \"\"", {"d"}},
      {"title != \"plain\"", {"b", "c", "d", "e"}},
      {"title = \"x\" || 1 = 1", {}, 400},
      {"title = \"\\\" || workspace_id != \\\"\"", {}},
      {"title = 'a' OR 1=1", {}, 400},
      {"password_hash != \"\"", {}, 400},
  };
  for (const auto& c : cases) {
    // The parentheses keep an || inside the case under the workspace condition. Without them,
    // since && binds tighter, the part after || would match rows of any workspace the user can
    // read.
    auto r = api.list("objects", scope + "(" + c.filter + ")");
    ASSERT_EQ(r.status, c.status) << c.filter << " " << r.text;
    if (c.status != 200) {
      EXPECT_TRUE(r.body["error"].get<std::string>().rfind("Invalid filter", 0) == 0) << r.text;
      continue;
    }
    std::set<std::string> got;
    for (const auto& item : r.body["items"]) {
      // Turns the returned ids back into row letters; a set is compared, so the order of the
      // answer does not matter here.
      for (const auto& [n, id] : ids) {
        if (item["id"] == id) got.insert(n);
      }
    }
    EXPECT_EQ(got, c.expect) << c.filter;
  }
  // Filtering by `updated` with the client's cursor form.
  auto all = api.list("objects", scope + "updated > \"2000-01-01T00:00:00.000Z\"");
  EXPECT_EQ(all.body["totalItems"], 5);
}

TEST(CloudServiceRecords, ListOf1234RecordsComesInThreePagesInOrder) {
  Api api(shared().port());
  api.signUp(unique("paging"));
  const auto ws = api.workspace(rid('w'));
  std::vector<std::string> made;
  for (int i = 0; i < 1234; ++i) {
    char id[16];
    // "pg" and 13 digits give the 15 characters an id needs, and the buffer of 16 has room for the
    // final zero. Zero padding makes sorting by id equal to the order of creation, which the last
    // check depends on.
    std::snprintf(id, sizeof id, "pg%013d", i);
    auto r = api.create("task_lists", J{{"id", id}, {"workspace_id", ws}, {"name", "n" + std::to_string(i)}});
    ASSERT_EQ(r.status, 200) << r.text;
    made.push_back(id);
  }
  std::vector<std::string> got;
  int pages = 0;
  for (int page = 1;; ++page) {
    auto r = api.get("/api/collections/task_lists/records?page=" + std::to_string(page) + "&perPage=500&sort=id&filter=" +
                     Api::encode("workspace_id = \"" + ws + "\""));
    ASSERT_EQ(r.status, 200);
    // 1234 records at 500 a page make 500 + 500 + 234, so three pages, and each page reports the
    // same totals.
    EXPECT_EQ(r.body["totalPages"], 3);
    EXPECT_EQ(r.body["totalItems"], 1234);
    for (const auto& item : r.body["items"]) got.push_back(item["id"]);
    ++pages;
    // Stops by the total the service reports, as a client would, so pages counts the requests that
    // were really needed.
    if (page >= r.body["totalPages"].get<int>()) break;
  }
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(got, made);
}

TEST(CloudServiceIdempotency, ReplaysAndRefusesWhileRunning) {
  CloudServiceProcess svc(options(false, true));
  Api api(svc.port());
  api.signUp(unique("idem"));
  const auto ws = api.workspace(rid('w'));
  const J body{{"workspace_id", ws}, {"title", "once"}};
  auto first = api.create("objects", body, {{"Idempotency-Key", "key-1"}});
  auto second = api.create("objects", body, {{"Idempotency-Key", "key-1"}});
  EXPECT_EQ(first.status, 200);
  // The raw text is compared, so the replay must return the stored answer with the same id and
  // times, not a fresh one. The list below confirms that only one object was made.
  EXPECT_EQ(second.text, first.text);
  EXPECT_EQ(second.header("Idempotent-Replayed"), "true");
  EXPECT_EQ(api.list("objects", "workspace_id = \"" + ws + "\"").body["totalItems"], 1);
  // The key is bound to the request it first came with; the same key with a different body is an
  // error and not a replay.
  EXPECT_EQ(api.create("objects", J{{"workspace_id", ws}, {"title", "other"}}, {{"Idempotency-Key", "key-1"}}).status, 422);
  // A refusal is an answer too.
  const auto foreign = rid('n');
  // foreign was never created, so the create is refused, and that 403 is stored under the key and
  // replayed like a success.
  auto refused = api.create("objects", J{{"workspace_id", foreign}}, {{"Idempotency-Key", "key-2"}});
  EXPECT_EQ(refused.status, 403);
  auto refusedAgain = api.create("objects", J{{"workspace_id", foreign}}, {{"Idempotency-Key", "key-2"}});
  EXPECT_EQ(refusedAgain.status, 403);
  EXPECT_EQ(refusedAgain.header("Idempotent-Replayed"), "true");

  // While the first request holds its key, a second one with the key gets 409.
  Api control(svc.port());
  // The rule holds the next matching POST for 800 ms after it has claimed its key. With times at 1
  // only the slow request is held, and the second one gets its answer straight away.
  ASSERT_EQ(control.post("/__faults", J{{"rules", J::array({J{{"method", "POST"}, {"path", "/api/collections/objects"},
                                                              {"afterClaimMs", 800}, {"times", 1}}})}},
                         {{"X-Quorel-Faults", svc.faultsToken()}})
                .status,
            200);
  // A second client is needed because the first would be busy until its own request ends. It uses
  // the same token, so both requests come from the same user.
  Api slow(svc.port());
  slow.token = api.token;
  auto pending = std::async(std::launch::async, [&] { return slow.create("objects", J{{"workspace_id", ws}, {"title", "slow"}}, {{"Idempotency-Key", "key-3"}}); });
  // Gives the slow request 250 ms to claim the key, well inside the 800 ms for which it is held;
  // the next create arrives in between.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  auto busy = api.create("objects", J{{"workspace_id", ws}, {"title", "slow"}}, {{"Idempotency-Key", "key-3"}});
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body["error"], "A matching request is already being processed; retry shortly.");
  // Waits for the slow request to finish, after which its answer is stored and the same key gives
  // a replay instead of 409.
  EXPECT_EQ(pending.get().status, 200);
  EXPECT_EQ(api.create("objects", J{{"workspace_id", ws}, {"title", "slow"}}, {{"Idempotency-Key", "key-3"}}).header("Idempotent-Replayed"), "true");
}

TEST(CloudServiceFaults, StatusRetryAfterDropAndClock) {
  CloudServiceProcess svc(options(false, true));
  Api api(svc.port());
  const httplib::Headers control{{"X-Quorel-Faults", svc.faultsToken()}};
  // Fault rules cannot be set without the token header, even by a process that was started with
  // faults on.
  EXPECT_EQ(api.post("/__faults", J{{"rules", J::array()}}).status, 403);
  // Each rule works once, and the requests to /health below meet them in list order: 429, 503, a
  // dropped connection, a delayed 500, and then the normal answer. Adding or reordering requests
  // below shifts which rule each one gets.
  ASSERT_EQ(api.post("/__faults", J{{"rules", J::array({
                                        J{{"path", "/health"}, {"status", 429}, {"retryAfter", "120"}, {"times", 1}},
                                        J{{"path", "/health"}, {"status", 503}, {"retryAfter", "Wed, 21 Oct 2015 07:28:00 GMT"}, {"times", 1}},
                                        J{{"path", "/health"}, {"drop", true}, {"times", 1}},
                                        J{{"path", "/health"}, {"status", 500}, {"latencyMs", 300}, {"times", 1}},
                                    })},
                                    {"clockOffsetMs", 3600 * 1000}},
                     control)
                .status,
            200);
  auto r1 = api.get("/health");
  EXPECT_EQ(r1.status, 429);
  EXPECT_EQ(r1.header("Retry-After"), "120");
  auto r2 = api.get("/health");
  EXPECT_EQ(r2.status, 503);
  EXPECT_EQ(r2.header("Retry-After"), "Wed, 21 Oct 2015 07:28:00 GMT");
  EXPECT_EQ(api.get("/health").status, 0);  // connection dropped
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(api.get("/health").status, 500);
  // The rule waits 300 ms; the bound of 290 leaves a little room for timer differences.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(290));
  EXPECT_EQ(api.get("/health").status, 200);
  // The clock offset moves the service's times.
  const auto reg = api.signUp(unique("clock"));
  const auto created = reg["user"]["created"].get<std::string>();
  // The offset is 3600 * 1000 ms, one hour. Asking for more than 55 minutes ahead leaves five
  // minutes of slack, and the fixed ISO form lets the two times be compared as text.
  const auto nowPlusHour = std::chrono::system_clock::now() + std::chrono::minutes(55);
  EXPECT_GT(created, quorel::isoFromMs(std::chrono::duration_cast<std::chrono::milliseconds>(nowPlusHour.time_since_epoch()).count()));
  EXPECT_EQ(api.del("/__faults", control).status, 200);
}

TEST(CloudServiceFiles, UploadReadWithFileTokenAndSanitisedNames) {
  Api api(shared().port());
  api.signUp(unique("files"));
  const auto ws = api.workspace(rid('w'));
  // Api sends JSON bodies only, so the multipart upload and the reads without an Authorization
  // header go through a plain client.
  httplib::Client http("127.0.0.1", shared().port());
  // Each item gives field name, content, file name and content type. The length 5 is passed
  // explicitly because the content ends in a zero byte that a plain C string would lose.
  httplib::MultipartFormDataItems form = {
      {"workspace_id", ws, "", ""},
      {"size_bytes", "5", "", ""},
      {"file", std::string("\x89PNG\0", 5), "../../etc/my photo.png", "image/png"},
  };
  auto up = http.Post("/api/collections/images/records", {{"Authorization", "Bearer " + api.token}}, form);
  ASSERT_TRUE(up);
  ASSERT_EQ(up->status, 200) << up->body;
  const auto rec = J::parse(up->body);
  // The folder part of the sent name is dropped and the space becomes an underscore, so
  // "../../etc/my photo.png" is stored as "my_photo.png".
  EXPECT_EQ(rec["file"], "my_photo.png");
  // Form fields arrive as text; the record must still hold size_bytes as the number 5.
  EXPECT_EQ(rec["size_bytes"], 5);
  const auto path = "/api/files/images/" + rec["id"].get<std::string>() + "/my_photo.png";
  EXPECT_EQ(http.Get(path)->status, 401);
  // File reads take a token of their own in the query, fetched with the normal session, so a URL
  // can be opened without a header.
  const auto token = api.get("/files/token").body["token"].get<std::string>();
  auto file = http.Get(path + "?token=" + token);
  ASSERT_EQ(file->status, 200);
  EXPECT_EQ(file->body, std::string("\x89PNG\0", 5));
  EXPECT_EQ(file->get_header_value("Content-Type"), "image/png");
  // Another user's file token does not open it.
  Api other(shared().port());
  other.signUp(unique("files"));
  // This token is valid but its user may not see the record, hence 404; a token of the wrong kind
  // gives 401 below.
  EXPECT_EQ(http.Get(path + "?token=" + other.get("/files/token").body["token"].get<std::string>())->status, 404);
  // An access token is not a file token in the query.
  EXPECT_EQ(http.Get(path + "?token=" + api.token)->status, 401);
  EXPECT_EQ(api.del("/api/collections/images/records/" + rec["id"].get<std::string>()).status, 204);
  // Deleting the record must also remove its folder on disk, which the test can check because it
  // knows the service's data folder.
  EXPECT_FALSE(std::filesystem::exists(shared().dataDir() + "/files/images/" + rec["id"].get<std::string>()));
}

TEST(CloudServiceHistory, ListsAndRestoresVersions) {
  Api api(shared().port());
  api.signUp(unique("history"));
  const auto ws = api.workspace(rid('w'));
  const auto objId = api.create("objects", J{{"workspace_id", ws}, {"title", "H"}}).body["id"].get<std::string>();
  const J v1{{"type", "doc"}, {"content", J::array({J{{"type", "paragraph"}}})}};
  // The current body starts out empty, so the restore below makes a visible change to v1.
  api.create("content", J{{"object_id", objId}, {"content_json", J{{"type", "doc"}, {"content", J::array()}}}});
  // saved_at is given explicitly, a day apart, so the newest-first order checked below does not
  // depend on how fast the two rows are written.
  auto entry = api.create("content_history", J{{"object_id", objId}, {"content_json", v1}, {"saved_at", "2026-01-01T00:00:00.000Z"}});
  api.create("content_history", J{{"object_id", objId}, {"content_json", v1}, {"saved_at", "2026-01-02T00:00:00.000Z"}});
  auto list = api.get("/api/history/objects/" + objId);
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.body["items"].size(), 2u);
  EXPECT_EQ(list.body["items"][0]["saved_at"], "2026-01-02T00:00:00.000Z");
  // Restores the older of the two entries. The answer carries both the new body and the entry it
  // came from.
  auto restored = api.post("/api/history/objects/" + objId + "/entries/" + entry.body["id"].get<std::string>() + "/restore-content", J::object());
  ASSERT_EQ(restored.status, 200) << restored.text;
  EXPECT_EQ(restored.body["ok"], true);
  EXPECT_EQ(restored.body["content"]["content_json"], v1);
  EXPECT_EQ(restored.body["historyEntry"]["id"], entry.body["id"]);
  // Two entries were there before; the third is the empty body that the restore replaced, so a
  // restore can itself be undone.
  EXPECT_EQ(api.get("/api/history/objects/" + objId).body["items"].size(), 3u);  // the replaced body was kept
}

TEST(CloudServiceOAuth, DesktopLoopbackFlowChecksTheVerifier) {
  // Runs with the test identity provider, so the whole sign-in stays on loopback.
  CloudServiceProcess svc(options(true, false));
  Api api(svc.port());
  auto providers = api.get("/auth/oauth/providers");
  EXPECT_EQ(providers.body["items"][1]["name"], "github");
  EXPECT_EQ(providers.body["items"][1]["configured"], true);

  const std::string redirect = "http://127.0.0.1:45678/auth/oauth/github/callback";
  // The client keeps the verifier and sends only its hash when it starts. At the exchange it sends
  // the verifier itself, which proves that the same client began the flow, since code and state
  // pass through the browser.
  const auto verifier = base64Url(randomBytes(32));
  const auto hash = base64Url(sha256(verifier));
  auto startAt = [&](const std::string& redirectUri, const std::string& email) {
    return api.get("/auth/oauth/github/start?desktopRedirectUri=" + Api::encode(redirectUri) + "&desktopVerifierHash=" + hash +
                   "&returnTo=%2F&loginHint=" + Api::encode(email));
  };
  // Only a loopback address is accepted as the desktop redirect, and the next line shows that its
  // path must name the same provider as the start request.
  EXPECT_EQ(startAt("https://evil.example/auth/oauth/github/callback", "a@b.test").status, 400);
  EXPECT_EQ(startAt("http://127.0.0.1:45678/auth/oauth/google/callback", "a@b.test").status, 400);

  // The browser follows authUrl; the provider sends it to the loopback listener with code and state.
  auto follow = [&](const J& start) {
    const auto url = start["authUrl"].get<std::string>();
    const auto path = url.substr(url.find('/', 8));
    // httplib does not follow redirects unless told to, so the 302 and its Location can be
    // examined; nothing has to listen on port 45678.
    httplib::Client browser("127.0.0.1", svc.port());
    auto r = browser.Get(path);
    EXPECT_EQ(r->status, 302);
    const auto location = r->get_header_value("Location");
    EXPECT_EQ(location.rfind(redirect + "?", 0), 0u) << location;
    // Cuts one query value out of the address, up to the next "&" or the end. For
    // "?code=abc&state=xyz", "code" gives 8 - 4 - 1 = 3 characters, "abc".
    auto param = [&](const std::string& name) {
      const auto at = location.find(name + "=");
      const auto end = location.find('&', at);
      return location.substr(at + name.size() + 1, end == std::string::npos ? std::string::npos : end - at - name.size() - 1);
    };
    return std::make_pair(param("code"), param("state"));
  };
  const auto email = unique("oauth");
  auto start = startAt(redirect, email);
  ASSERT_EQ(start.status, 200) << start.text;
  auto [code, state] = follow(start.body);
  EXPECT_EQ(state, start.body["state"]);
  // Code and state are right and only the verifier is wrong. The attempt still uses up the state,
  // so the right verifier fails on the next call.
  auto wrong = api.post("/auth/oauth/github/exchange", J{{"state", state}, {"code", code}, {"desktopVerifier", "not-the-verifier"}});
  EXPECT_EQ(wrong.status, 400);
  // A state is used once, whatever came of it.
  EXPECT_EQ(api.post("/auth/oauth/github/exchange", J{{"state", state}, {"code", code}, {"desktopVerifier", verifier}}).status, 400);

  // The first state is spent, so a new start is needed; the same verifier and hash serve again.
  auto start2 = startAt(redirect, email);
  auto [code2, state2] = follow(start2.body);
  auto session = api.post("/auth/oauth/github/exchange", J{{"state", state2}, {"code", code2}, {"desktopVerifier", verifier}});
  ASSERT_EQ(session.status, 200) << session.text;
  EXPECT_EQ(session.body["user"]["email"], email);
  EXPECT_TRUE(session.body["refreshToken"].is_string());
}

TEST(CloudServiceRecords, ConcurrentWritesSharingACommitKeepTheirOwnOutcome) {
  // Writes that arrive together are committed together; a refused one must not take the
  // others down, nor slip through with them.
  Api api(shared().port());
  api.signUp(unique("batch"));
  const auto ws = api.workspace(rid('w'));
  const auto foreign = rid('f');
  std::vector<std::future<int>> results;
  for (int t = 0; t < 24; ++t) {
    results.push_back(std::async(std::launch::async, [&, t] {
      // Each task has a connection of its own, so up to 24 requests are under way at once and good
      // and refused writes can meet in one commit.
      Api c(shared().port());
      c.token = api.token;
      int ok = 0;
      for (int i = 0; i < 20; ++i) {
        // Every third write aims at a workspace that does not exist. Task 0 does so for i = 0, 3,
        // ... 18, so 7 of its 20 writes must get 403 and 13 must get 200.
        const bool good = (t + i) % 3 != 0;
        auto r = c.create("objects", J{{"workspace_id", good ? ws : foreign}, {"title", "t"}});
        // Counts answers that match what was expected for that write, so the sum must reach 24 *
        // 20 = 480.
        if (r.status == (good ? 200 : 403)) ++ok;
      }
      return ok;
    }));
  }
  int ok = 0;
  for (auto& f : results) ok += f.get();
  EXPECT_EQ(ok, 24 * 20);
  int good = 0;
  for (int t = 0; t < 24; ++t) {
    for (int i = 0; i < 20; ++i) good += (t + i) % 3 != 0;
  }
  // The same formula gives 320 good writes, and the stored total must agree: each write answered
  // with 200 is really there, and nothing more.
  EXPECT_EQ(api.list("objects", "workspace_id = \"" + ws + "\"").body["totalItems"], good);
  EXPECT_EQ(api.list("objects", "workspace_id = \"" + foreign + "\"").body["totalItems"], 0);
}

// A new workspace has no members, so its creator can see it only by having made it. That view ends
// with the first membership row; from then on membership alone decides.
TEST(CloudServiceAccess, ACreatorSeesItsNewWorkspaceOnlyUntilItHasMembers) {
  Api creator(shared().port()), owner(shared().port());
  creator.signUp(unique("creator"));
  owner.signUp(unique("owner2"));
  const auto ws = rid('w');
  ASSERT_EQ(creator.create("workspaces", J{{"id", ws}, {"name", "fresh"}}).status, 200);
  EXPECT_EQ(creator.get("/api/collections/workspaces/records/" + ws).status, 200);
  EXPECT_EQ(creator.list("workspaces", "id = \"" + ws + "\"").body["totalItems"], 1);
  // The creator makes another user the owner instead of itself: its creator's view ends.
  EXPECT_EQ(creator.create("workspace_members", J{{"workspace_id", ws}, {"user_id", owner.userId}, {"role", "owner"}}).status, 403);
  // The creator has to add itself before anyone else, as the refused attempt above shows; once it
  // is an owner it can add a second one.
  ASSERT_EQ(creator.create("workspace_members", J{{"workspace_id", ws}, {"user_id", creator.userId}, {"role", "owner"}}).status, 200);
  ASSERT_EQ(creator.create("workspace_members", J{{"workspace_id", ws}, {"user_id", owner.userId}, {"role", "owner"}}).status, 200);
  auto row = creator.list("workspace_members", "workspace_id = \"" + ws + "\" && user_id = \"" + creator.userId + "\"");
  // The second owner removes the creator. With members present, having created the workspace gives
  // no access any more, so reading, listing and patching all treat it as absent.
  ASSERT_EQ(owner.del("/api/collections/workspace_members/records/" + row.body["items"][0]["id"].get<std::string>()).status, 204);
  EXPECT_EQ(creator.get("/api/collections/workspaces/records/" + ws).status, 404);
  EXPECT_EQ(creator.list("workspaces", "id = \"" + ws + "\"").body["totalItems"], 0);
  EXPECT_EQ(creator.patch("/api/collections/workspaces/records/" + ws, J{{"name", "x"}}).status, 404);
}

TEST(CloudServiceAuth, MailedLinksIgnoreTheRequestsHostHeader) {
  CloudServiceProcess svc;
  Api api(svc.port());
  const auto email = unique("host");
  api.signUp(email);
  // The request names a foreign host in its Host header, which call() passes on unchanged. A link
  // built from that header would lead the mail's reader to another site.
  ASSERT_EQ(api.post("/auth/request-password-reset", J{{"email", email}}, {{"Host", "evil.example"}}).status, 204);
  const auto mail = svc.outbox().at(0);
  EXPECT_EQ(mail["text"].get<std::string>().find("evil.example"), std::string::npos);
  // The link must start with the service's own loopback address and port, whatever host the
  // request named.
  EXPECT_NE(mail["text"].get<std::string>().find("http://127.0.0.1:" + std::to_string(svc.port()) + "/reset-password?token="),
            std::string::npos);
}
