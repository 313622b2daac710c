// Accounts: registration, password and one-time-code sign-in, second factors, refresh
// tokens, password reset, address verification and provider (OAuth) sign-in.
#include <curl/curl.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "core/base/js_json.hpp"
#include "services/cloud/api/handler.hpp"
#include "services/cloud/auth/crypto.hpp"
#include "services/cloud/auth/rate_limiter.hpp"
#include "services/cloud/http/http_server.hpp"
#include "services/cloud/mail/mailer.hpp"
#include "services/cloud/records/records.hpp"
#include "services/cloud/service.hpp"

namespace quorel::cloud {
namespace {

// Ten minutes, matching the text in sendCode. It also limits second-factor sessions and the state
// of a provider sign-in.
constexpr std::int64_t kCodeTtlMs = 10 * 60 * 1000;
// One hour, matching the text in sendLink; change the two together.
constexpr std::int64_t kLinkTtlMs = 60 * 60 * 1000;
// Wrong codes raise the count from 0 to 5. After the fifth the challenge is dead, so even the
// right code is refused on a sixth try.
constexpr int kMaxCodeAttempts = 5;
// These names are what the providers route lists. The start and exchange routes do not consult
// this array; they ask providerConfig about the name in the path.
const char* kProviders[] = {"apple", "github", "google", "microsoft"};

const CollectionDef& accounts() { return internalCollection("_accounts"); }
const CollectionDef& refreshTokens() { return internalCollection("_refresh_tokens"); }
const CollectionDef& challenges() { return internalCollection("_challenges"); }
const CollectionDef& oauthStates() { return internalCollection("_oauth_states"); }
const CollectionDef& users() { return *findCollection("users"); }

Condition eq(const char* f, const std::string& v) { return Condition::compare(f, Condition::Op::Eq, v); }

// Missing keys, nulls and values of another type all come back as an empty string, which is why
// the handlers below check for emptiness and not for presence.
std::string str(const Json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string normalizeEmail(std::string e) {
  const auto a = e.find_first_not_of(" \t\r\n");
  const auto b = e.find_last_not_of(" \t\r\n");
  e = a == std::string::npos ? "" : e.substr(a, b - a + 1);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 127 are where char is signed.
  for (auto& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return e;
}

// A cheap shape test, not a full address grammar. "a@b" passes; "@b", "a@" and "a@b@c" fail.
// Blanks and the characters that wrap or separate addresses in a mail header are refused, so the
// value stays a single recipient.
bool plausibleEmail(const std::string& e) {
  const auto at = e.find('@');
  return e.size() <= 254 && at != std::string::npos && at > 0 && at + 1 < e.size() && e.find('@', at + 1) == std::string::npos &&
         e.find_first_of(" \t\r\n<>\",;") == std::string::npos;
}

// Stops at the first match and does not tell whether there were more. Uniqueness, as for account
// addresses, is kept by the callers, which search and insert within one write.
std::optional<Json> findOne(Transaction& tx, const CollectionDef& c, Condition where) {
  Query q;
  q.collection = &c.schema;
  q.where = std::move(where);
  q.limit = 1;
  auto items = tx.list(q).items;
  if (items.empty()) return std::nullopt;
  return parseJson(items.front().json);
}

// Internal rows are written through the same record path (times stamped, no events).
Json save(Context& ctx, Transaction& tx, const CollectionDef& c, Json row) {
  WriteEffects fx;
  Records r(ctx);
  const auto id = str(row, "id");
  const auto existing = id.empty() ? std::nullopt : tx.get(c.schema, id);
  if (id.empty()) row["id"] = newRecordId();
  return r.put(tx, c, std::move(row), !existing, existing ? existing->created : "", existing ? existing->updated : "", fx);
}

// Claims count time in seconds, unlike the millisecond times used for stored rows. The random jti
// makes two tokens issued to one user within the same second differ.
std::string accessToken(Context& ctx, const std::string& userId) {
  const auto now = ctx.clock.nowSec();
  Json claims = Json::object();
  claims["sub"] = userId;
  claims["type"] = "access";
  claims["iat"] = now;
  claims["exp"] = now + ctx.config.accessTokenTtlSec;
  claims["jti"] = randomToken(9);
  return signJwt(claims, ctx.signingKey);
}

// A new refresh token (kept hashed) and access token for the user.
Json issueSession(Context& ctx, Transaction& tx, const std::string& userId, std::string familyId = {}) {
  if (familyId.empty()) familyId = newRecordId();
  const auto refresh = randomToken(32);
  Json row = Json::object();
  // The plain token leaves only in the answer. A presented token is hashed again and looked up by
  // that hash, so the stored rows cannot be replayed as tokens.
  row["token_hash"] = sha256Hex(refresh);
  row["user_id"] = userId;
  row["family_id"] = familyId;
  // The LL suffix makes the multiplication 64-bit, so a lifetime of weeks in seconds does not
  // overflow an int once turned into milliseconds.
  row["expires_at"] = isoFromMillis(ctx.clock.nowMs() + ctx.config.refreshTokenTtlSec * 1000LL);
  row["used"] = false;
  row["revoked"] = false;
  save(ctx, tx, refreshTokens(), row);
  const auto user = tx.get(users().schema, userId);
  if (!user) throw ApiError(401, "The account no longer exists.");
  Json out = Json::object();
  const auto token = accessToken(ctx, userId);
  // The same token is answered under two keys, and so is the user record further down, so clients
  // may read either name.
  out["token"] = token;
  out["accessToken"] = token;
  out["refreshToken"] = refresh;
  const auto record = parseJson(user->json);
  out["record"] = record;
  out["user"] = record;
  return out;
}

// Ends one sign-in: the tokens descending from it share the family id. Rows already revoked are
// skipped to save a write.
void revokeFamily(Context& ctx, Transaction& tx, const std::string& familyId) {
  Query q;
  q.collection = &refreshTokens().schema;
  q.where = eq("family_id", familyId);
  for (const auto& r : tx.list(q).items) {
    auto row = parseJson(r.json);
    if (row.value("revoked", false)) continue;
    row["revoked"] = true;
    save(ctx, tx, refreshTokens(), row);
  }
}

// Ends the user's sessions across families, used after a password reset. Here the query itself
// leaves out rows that are already revoked.
void revokeUser(Context& ctx, Transaction& tx, const std::string& userId) {
  Query q;
  q.collection = &refreshTokens().schema;
  q.where = Condition::both(eq("user_id", userId), Condition::compare("revoked", Condition::Op::Eq, false));
  for (const auto& r : tx.list(q).items) {
    auto row = parseJson(r.json);
    row["revoked"] = true;
    save(ctx, tx, refreshTokens(), row);
  }
}

// A challenge row: a one-time code (otp), a second-factor session (mfa) or a link token.
Json newChallenge(Context& ctx, Transaction& tx, const std::string& kind, const std::string& userId,
                  const std::string& email, const std::string& secret, std::int64_t ttlMs, const std::string& mfaId = {}) {
  Json row = Json::object();
  row["kind"] = kind;
  row["user_id"] = userId;
  row["email"] = email;
  row["code_hash"] = secret.empty() ? "" : sha256Hex(secret);
  row["expires_at"] = isoFromMillis(ctx.clock.nowMs() + ttlMs);
  row["attempts"] = 0;
  row["consumed"] = false;
  row["mfa_id"] = mfaId;
  return save(ctx, tx, challenges(), row);
}

// The one test of validity for challenges of each kind: not consumed, attempts left and not
// expired. An expiry that is missing or unreadable counts as 0, which is in the past, so a damaged
// row is refused and not treated as endless.
bool challengeLive(Context& ctx, const Json& c) {
  return !c.value("consumed", false) && c.value("attempts", 0.0) < kMaxCodeAttempts &&
         millisFromIso(str(c, "expires_at")).value_or(0) > ctx.clock.nowMs();
}

// Checks a code against a challenge; a wrong code counts an attempt (committed by the caller).
bool checkCode(Context& ctx, Transaction& tx, Json& c, const std::string& code) {
  if (!challengeLive(ctx, c)) return false;
  // The comparison takes the same time wherever the hashes differ, so its duration says nothing
  // about how close a guess was.
  if (constantTimeEquals(sha256Hex(code), str(c, "code_hash"))) return true;
  // The new count survives only if the surrounding write ends normally. Callers therefore note the
  // failure in a flag and throw after the write.
  c["attempts"] = c.value("attempts", 0.0) + 1;
  c = save(ctx, tx, challenges(), c);
  return false;
}

// Takes the row by value, so the caller's copy still shows it as unconsumed. Call it in the same
// write that grants what the challenge stood for, or one code could be used twice.
void consume(Context& ctx, Transaction& tx, Json c) {
  c["consumed"] = true;
  save(ctx, tx, challenges(), c);
}

void sendCode(Context& ctx, const std::string& email, const std::string& code, const std::string& kind,
              const std::string& id) {
  MailMessage m;
  m.to = email;
  m.kind = kind;
  m.subject = "Your QuorelDocs sign-in code";
  m.text = "Your sign-in code is " + code + ". It expires in 10 minutes.\n\nIf you did not ask for it, ignore this message.";
  m.meta["code"] = code;
  m.meta["otpId"] = id;
  ctx.mailer->send(m);
}

// The token travels in the link's query string without encoding, so it has to consist of
// characters that are plain in a URL.
void sendLink(Context& ctx, const httplib::Request& req, const std::string& email, const std::string& kind,
              const std::string& token, const std::string& subject, const std::string& route) {
  MailMessage m;
  m.to = email;
  m.kind = kind;
  m.subject = subject;
  m.text = subject + ":\n\n" + mailBaseUrl(ctx) + route + "?token=" + token +
           "\n\nThe link expires in one hour. If you did not ask for it, ignore this message.";
  m.meta["token"] = token;
  ctx.mailer->send(m);
}

// Attempts per address of origin, and failed passwords per e-mail address.
void checkLoginLimits(Context& ctx, const httplib::Request& req, const std::string& email) {
  const auto now = ctx.clock.nowMs();
  const auto& c = ctx.config;
  auto wait = ctx.limiter->retryAfterSec("ip:" + req.remote_addr, c.loginAttemptsPerIp, c.loginIpWindowSec * 1000LL, now);
  if (!wait && !email.empty()) {
    wait = ctx.limiter->retryAfterSec("fail:" + email, c.loginFailuresPerEmail, c.loginFailureWindowSec * 1000LL, now);
  }
  if (wait) {
    throw ApiError(429, "Too many sign-in attempts. Try again later.", Json::object(), std::to_string(wait));
  }
  ctx.limiter->hit("ip:" + req.remote_addr, now, c.loginIpWindowSec * 1000LL);
}

// Only a failed password comes here. Reaching the limit blocks the address from any origin until
// the window has passed or a success clears the count.
void noteFailure(Context& ctx, const std::string& email) {
  ctx.limiter->hit("fail:" + email, ctx.clock.nowMs(), ctx.config.loginFailureWindowSec * 1000LL);
}

// A password hash to verify against when the address has no account, so both cost the same.
const std::string& dummyHash() {
  // A function-local static is built once, on the first call, and C++ makes that safe between
  // threads. The password behind it is random and is not kept.
  static const std::string h = hashPassword(randomToken(16));
  return h;
}

// Opens the second step after a correct password and returns what the client needs to finish it.
// With the authenticator on, no mail is sent and otpId stays null; the client can ask for a code
// through request-otp with this mfaId. Otherwise a code is mailed at once.
Json mfaChallengeFor(Context& ctx, Transaction& tx, const Json& account) {
  const auto userId = str(account, "user_id");
  const auto email = str(account, "email");
  const bool totp = account.value("totp_enabled", false);
  const auto mfa = newChallenge(ctx, tx, "mfa", userId, email, "", kCodeTtlMs);
  Json extra = Json::object();
  extra["mfaId"] = mfa["id"];
  extra["challengeId"] = mfa["id"];
  Json methods = Json::array();
  // Mail alone gives ["email_otp"], the authenticator alone ["totp"], both give the two with totp
  // preferred. The second half of the condition keeps the list from being empty.
  if (account.value("email_mfa", false) || !totp) methods.push_back("email_otp");
  if (totp) methods.push_back("totp");
  extra["methods"] = methods;
  extra["preferredMethod"] = totp ? "totp" : "email_otp";
  extra["otpId"] = Json();
  if (!totp) {
    const auto code = randomDigits(6);
    // The code's row carries the id of the session, which verify-mfa compares before it accepts
    // the code.
    const auto otp = newChallenge(ctx, tx, "otp", userId, email, code, kCodeTtlMs, str(mfa, "id"));
    extra["otpId"] = otp["id"];
    sendCode(ctx, email, code, "mfa", str(otp, "id"));
  }
  return extra;
}

// ---- provider sign-in -----------------------------------------------------------------

struct TestIdpCode {
  std::string email;
  std::string redirectUri;
  std::int64_t expiresMs;
};

// State of the test provider, held in memory and lost on restart. Requests may arrive on several
// threads, so both maps are touched only under the mutex.
struct TestIdp {
  std::mutex mutex;
  std::unordered_map<std::string, TestIdpCode> codes;
  std::unordered_map<std::string, std::string> tokens;  // access token -> email
};

// Curl's write callback. Returning fewer bytes than offered makes curl abort the transfer with an
// error, so an answer above 1 MiB ends as the 502 in providerCall.
std::size_t collect(char* p, std::size_t s, std::size_t n, void* user) {
  auto* out = static_cast<std::string*>(user);
  if (out->size() + s * n > 1024 * 1024) return 0;
  out->append(p, s * n);
  return s * n;
}

// A JSON answer from a provider's endpoint (token or user information).
Json providerCall(const std::string& url, const std::string& form, const std::string& bearer) {
  CURL* curl = curl_easy_init();
  std::string body;
  curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
  if (!bearer.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + bearer).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Limits curl to web protocols, so a configured URL cannot make it open a file or another
  // scheme.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "quorel-cloud");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  // Keeps curl from using signals for its timeouts, which do not mix with a server running several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Curl does not copy the data given through this option. The string belongs to the caller and
  // lives until the transfer is over.
  if (!form.empty()) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, form.c_str());
  const auto rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // The list and the handle are released before any throw below, so the error paths leak neither.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK || status < 200 || status >= 300) throw ApiError(502, "The sign-in provider did not answer.");
  auto j = parseJsonOrDiscarded(body);
  if (!j.is_object()) throw ApiError(502, "The sign-in provider answered something unexpected.");
  return j;
}

// Percent-encodes everything but the unreserved URL characters. The byte for "/" is 0x2F: 0x2F >>
// 4 is 2 and 0x2F & 15 is 15, giving "%2F". A space becomes "%20", not "+".
std::string formEncode(const std::string& s) {
  std::string out;
  static const char* hexd = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out.push_back(static_cast<char>(c));
    else {
      out.push_back('%');
      out.push_back(hexd[c >> 4]);
      out.push_back(hexd[c & 15]);
    }
  }
  return out;
}

// A configured provider with a client id wins. Otherwise the test provider, when switched on,
// stands in under the requested name, and with neither the result is empty, which the routes
// answer with 404.
std::optional<OAuthProviderConfig> providerConfig(const Context& ctx, const httplib::Request& req, const std::string& name) {
  auto it = ctx.config.oauth.find(name);
  if (it != ctx.config.oauth.end() && !it->second.clientId.empty()) return it->second;
  if (ctx.config.testIdentityProvider) {
    OAuthProviderConfig p;
    p.name = name;
    p.clientId = "quorel-test-client";
    p.clientSecret = "";
    const auto base = publicBaseUrl(ctx, req);
    // The browser opens the authorize page, so it gets the public address. The token and user
    // information URLs are called by this server itself, so they use its own.
    p.authUrl = base + "/__test-idp/authorize";
    p.tokenUrl = selfUrl(ctx) + "/__test-idp/token";
    p.userInfoUrl = selfUrl(ctx) + "/__test-idp/userinfo";
    return p;
  }
  return std::nullopt;
}

// A redirect to this machine's own loopback listener: http, a loopback host, an explicit port.
bool isLoopbackRedirect(const std::string& uri, const std::string& provider) {
  const std::string expectedPath = "/auth/oauth/" + provider + "/callback";
  for (const std::string host : {"http://127.0.0.1:", "http://localhost:", "http://[::1]:"}) {
    // The colon is part of each prefix, so a host that merely begins with "localhost" does not
    // match.
    if (uri.compare(0, host.size(), host) != 0) continue;
    std::size_t i = host.size();
    std::size_t digits = 0;
    while (i < uri.size() && std::isdigit(static_cast<unsigned char>(uri[i]))) ++i, ++digits;
    return digits > 0 && digits <= 5 && uri.substr(i) == expectedPath;
  }
  return false;
}

// Finds the account of a provider-confirmed address, or makes one without a password.
std::string accountForEmail(Context& ctx, Transaction& tx, const std::string& email, const std::string& name) {
  if (auto a = findOne(tx, accounts(), eq("email", email))) return str(*a, "user_id");
  const auto userId = newRecordId();
  Json user = Json::object();
  user["id"] = userId;
  user["email"] = email;
  user["name"] = name;
  user["displayName"] = name;
  user["avatar"] = "";
  user["verified"] = true;
  WriteEffects fx;
  Records(ctx).put(tx, users(), user, true, {}, {}, fx);
  Json account = Json::object();
  account["id"] = userId;
  account["user_id"] = userId;
  account["email"] = email;
  account["password_hash"] = "";
  account["totp_enabled"] = false;
  account["email_mfa"] = false;
  account["verified"] = true;
  save(ctx, tx, accounts(), account);
  return userId;
}

}  // namespace

// Handlers hold the context by reference, so it must outlive the server. Two habits run through
// them: slow hashing and provider calls stay outside storage transactions, and failures whose
// bookkeeping must be kept are thrown only after the write has returned.
void registerAccountRoutes(HttpServer& s, Context& ctx) {
  auto idp = std::make_shared<TestIdp>();

  s.Post("/auth/register", handler([&ctx](const httplib::Request& req, httplib::Response& res) {
    const auto body = parseBody(req, ctx);
    const auto email = normalizeEmail(str(body, "email"));
    const auto password = str(body, "password");
    auto name = str(body, "displayName");
    if (name.empty()) name = str(body, "name");
    if (!plausibleEmail(email)) throw ApiError(400, "Enter a valid email address.");
    if (password.size() < 8) throw ApiError(400, "The password must be at least 8 characters long.");
    if (password.size() > 1024) throw ApiError(400, "The password is too long.");
    if (body.value("acceptTerms", false) != true || body.value("acceptPrivacy", false) != true) {
      throw ApiError(400, "Accept the terms of service and the privacy policy to create an account.");
    }
    // Comes after the form checks, so a mistyped form does not use up the origin's budget, and
    // before the hashing, which is the costly part.
    checkLoginLimits(ctx, req, "");
    const auto hash = hashPassword(password);
    Json out;
    ctx.storage->write([&](Transaction& tx) {
      // The check sits in the same write as the inserts, so two registrations of one address
      // cannot both pass it.
      if (findOne(tx, accounts(), eq("email", email))) {
        throw ApiError(400, "An account with this email address already exists.");
      }
      const auto userId = newRecordId();
      Json user = Json::object();
      user["id"] = userId;
      user["email"] = email;
      user["name"] = name;
      user["displayName"] = name;
      user["avatar"] = "";
      user["timezone"] = "";
      user["verified"] = false;
      user["receiveProductUpdates"] = body.value("receiveProductUpdates", false) == true;
      WriteEffects fx;
      Records(ctx).put(tx, users(), user, true, {}, {}, fx);
      Json account = Json::object();
      // The account shares the user's id. The routes for signed-in callers depend on this: they
      // fetch the account directly with caller.userId.
      account["id"] = userId;
      account["user_id"] = userId;
      account["email"] = email;
      account["password_hash"] = hash;
      account["totp_enabled"] = false;
      account["email_mfa"] = false;
      account["verified"] = false;
      account["consents"] = Json{{"acceptTerms", true}, {"acceptPrivacy", true},
                                 {"receiveProductUpdates", body.value("receiveProductUpdates", false) == true},
                                 {"at", ctx.clock.nowIso()}};
      save(ctx, tx, accounts(), account);
      // Registration signs the user in at once; the address is still unverified at this point.
      out = issueSession(ctx, tx, userId);
    });
    sendJson(res, 200, out);
  }));

  s.Post("/auth/login", handler([&ctx](const httplib::Request& req, httplib::Response& res) {
    const auto body = parseBody(req, ctx);
    const auto email = normalizeEmail(str(body, "email"));
    const auto password = str(body, "password");
    checkLoginLimits(ctx, req, email);
    std::optional<Json> account;
    ctx.storage->read([&](Transaction& tx) { account = findOne(tx, accounts(), eq("email", email)); });
    const auto hash = account ? str(*account, "password_hash") : std::string();
    // The order matters: verifyPassword runs first, on the dummy hash if need be, and only then do
    // the tests for a missing hash or address refuse. Testing those first would skip the work and
    // let timing show which addresses have an account.
    const bool ok = verifyPassword(password, hash.empty() ? dummyHash() : hash) && !hash.empty() && !email.empty();
    if (!ok) {
      noteFailure(ctx, email);
      throw ApiError(401, "Invalid email or password.");
    }
    // A correct password wipes the failure count, even when a second step is still to come.
    ctx.limiter->clear("fail:" + email);
    Json out;
    Json challenge;
    ctx.storage->write([&](Transaction& tx) {
      if (account->value("totp_enabled", false) || account->value("email_mfa", false)) {
        challenge = mfaChallengeFor(ctx, tx, *account);
        return;
      }
      out = issueSession(ctx, tx, str(*account, "user_id"));
    });
    // A pending second step is answered as a 401 carrying the challenge data. It is thrown out
    // here so that the challenge rows created in the write are kept.
    if (!challenge.is_null()) throw ApiError(401, "A second sign-in step is required.", challenge);
    sendJson(res, 200, out);
  }));

  // Tokens rotate. Sign-in gives token A in family F; refreshing marks A used and answers B, also
  // in F. If A turns up again, F is revoked, so B stops working too and the user has to sign in
  // again.
  s.Post("/auth/refresh", handler([&ctx](const httplib::Request& req, httplib::Response& res) {
    const auto body = parseBody(req, ctx);
    const auto token = str(body, "refreshToken");
    if (token.empty()) throw ApiError(401, "No refresh token available.");
    Json out;
    // The refusal leaves the lambda as a value and is thrown once the write has returned. Throwing
    // inside would abandon the write, and the family revocation with it.
    std::optional<ApiError> refused;
    ctx.storage->write([&](Transaction& tx) {
      auto row = findOne(tx, refreshTokens(), eq("token_hash", sha256Hex(token)));
      if (!row) {
        refused = ApiError(401, "The refresh token is not valid.");
        return;
      }
      // Tested before the expiry, so a reused token revokes its family even when it has also
      // expired.
      if (row->value("used", false) || row->value("revoked", false)) {
        // A token presented twice may have been stolen: its whole line of tokens ends.
        revokeFamily(ctx, tx, str(*row, "family_id"));
        refused = ApiError(401, "The refresh token was already used or revoked.");
        return;
      }
      if (millisFromIso(str(*row, "expires_at")).value_or(0) <= ctx.clock.nowMs()) {
        refused = ApiError(401, "The refresh token has expired.");
        return;
      }
      (*row)["used"] = true;
      save(ctx, tx, refreshTokens(), *row);
      // The new token joins the old family but gets a full lifetime of its own, so a session in
      // regular use keeps going.
      out = issueSession(ctx, tx, str(*row, "user_id"), str(*row, "family_id"));
    });
    if (refused) throw *refused;
    sendJson(res, 200, out);
  }));

  s.Post("/auth/logout", handler([&ctx](const httplib::Request& req, httplib::Response& res) {
    const auto body = parseBody(req, ctx);
    const auto token = str(body, "refreshToken");
    ctx.storage->write([&](Transaction& tx) {
      if (!token.empty()) {
        if (auto row = findOne(tx, refreshTokens(), eq("token_hash", sha256Hex(token)))) {
          revokeFamily(ctx, tx, str(*row, "family_id"));
        }
      }
    });
    // The answer is 204 whether or not the token was known. Any token of the family will do, since
    // the whole family is revoked.
    res.status = 204;
  }));

  s.Post("/auth/request-otp", handler([&ctx](const httplib::Request& req, httplib::Response& res) {
    const auto body = parseBody(req, ctx);
    const auto email = normalizeEmail(str(body, "email"));
    auto mfaId = str(body, "mfaId");
    if (mfaId.empty()) mfaId = str(body, "challengeId");
    checkLoginLimits(ctx, req, "");
    const auto now = ctx.clock.nowMs();
    // At most five codes per address in 15 minutes. The request is counted whether or not an
    // account exists, so the limit gives nothing away either.
    if (auto wait = ctx.limiter->retryAfterSec("otp:" + email, 5, 15 * 60 * 1000LL, now)) {
      throw ApiError(429, "Too many codes were requested. Try again later.", Json::object(), std::to_string(wait));
    }
    ctx.limiter->hit("otp:" + email, now, 15 * 60 * 1000LL);
    Json out = Json::object();
    ctx.storage->write([&](Transaction& tx) {
      const auto account = findOne(tx, accounts(), eq("email", email));
      if (!mfaId.empty()) {
        const auto mfa = tx.get(challenges().schema, mfaId);
        const auto m = mfa ? parseJson(mfa->json) : Json();
        // The session must be a live one of kind mfa. If the client names an address as well, it
        // has to be the one the session was opened for.
        if (!mfa || str(m, "kind") != "mfa" || !challengeLive(ctx, m) || (!email.empty() && str(m, "email") != email)) {
          throw ApiError(400, "The sign-in step has expired. Sign in again.");
        }
        const auto code = randomDigits(6);
        // User and address come from the stored session, not from the request, so the code goes to
        // the account whose password was checked.
        const auto otp = newChallenge(ctx, tx, "otp", str(m, "user_id"), str(m, "email"), code, kCodeTtlMs, mfaId);
        sendCode(ctx, str(m, "email"), code, "mfa", str(otp, "id"));
        out["otpId"] = otp["id"];
        out["mfaId"] = mfaId;
        return;
      }
      // The answer looks the same whether or not the address has an account.
      if (!account) {
        // A made-up id of the usual form. No challenge stands behind it, so verify-otp answers it
        // like any wrong code.
        out["otpId"] = newRecordId();
        return;
      }
      const auto code = randomDigits(6);
      const auto otp = newChallenge(ctx, tx, "otp", str(*account, "user_id"), email, code, kCodeTtlMs);
      sendCode(ctx, email, code, "otp", str(otp, "id"));
      out["otpId"] = otp["id"];
    });
    sendJson(res, 200, out);
  }));

  s.Post("/auth/verify-otp", handler([&ctx](const httplib::Request& req, httplib::Response& res) {
    const auto body = parseBody(req, ctx);
    const auto otpId = str(body, "otpId");
    const auto code = str(body, "code");
    Json out;
    // Failures are collected in a flag and thrown after the write, which keeps the attempt counted
    // by checkCode.
    bool wrong = false;
    ctx.storage->write([&](Transaction& tx) {
      const auto row = otpId.empty() ? std::nullopt : tx.get(challenges().schema, otpId);
      if (!row) {
        wrong = true;
        return;
      }
      auto otp = parseJson(row->json);
      // The kind is tested first, so the id of a link or a second-factor session cannot be used
      // here and gains no attempt.
      if (str(otp, "kind") != "otp" || !checkCode(ctx, tx, otp, code)) {
        wrong = true;
        return;
      }
      consume(ctx, tx, otp);
      if (const auto mfaId = str(otp, "mfa_id"); !mfaId.empty()) {
        // A code mailed for a second step also closes that session, so it cannot be finished a
        // second time through verify-mfa.
        if (const auto m = tx.get(challenges().schema, mfaId)) consume(ctx, tx, parseJson(m->json));
      }
      out = issueSession(ctx, tx, str(otp, "user_id"));
    });
    if (wrong) throw ApiError(400, "Invalid or expired code.");
    sendJson(res, 200, out);
  }));

  s.Post("/auth/verify-mfa", handler([&ctx](const httplib::Request& req, httplib::Response& res) {
    const auto body = parseBody(req, ctx);
    auto mfaId = str(body, "mfaId");
    if (mfaId.empty()) mfaId = str(body, "challengeId");
    // Any method other than "totp" is handled as a mailed code, which is also the default.
    const auto method = str(body, "method").empty() ? std::string("email_otp") : str(body, "method");
    const auto code = str(body, "code");
    Json out;
    bool wrong = false;
    ctx.storage->write([&](Transaction& tx) {
      const auto row = mfaId.empty() ? std::nullopt : tx.get(challenges().schema, mfaId);
      if (!row) {
        wrong = true;
        return;
      }
      auto mfa = parseJson(row->json);
      if (str(mfa, "kind") != "mfa" || !challengeLive(ctx, mfa)) {
        wrong = true;
        return;
      }
      bool ok = false;
      if (method == "totp") {
        const auto account = tx.get(accounts().schema, str(mfa, "user_id"));
        const auto a = account ? parseJson(account->json) : Json::object();
        const auto secret = base32Decode(str(a, "totp_secret"));
        // The secret alone is not enough: setup stores one before the authenticator is switched
        // on, and until then totp_enabled refuses it.
        ok = a.value("totp_enabled", false) && secret && totpVerify(*secret, code, ctx.clock.nowSec());
      } else {
        const auto otpRow = tx.get(challenges().schema, str(body, "otpId"));
        if (otpRow) {
          auto otp = parseJson(otpRow->json);
          // The tests run left to right. A code that belongs to another session fails before
          // checkCode, so guessing here cannot use up that code's attempts.
          ok = str(otp, "kind") == "otp" && str(otp, "mfa_id") == mfaId && checkCode(ctx, tx, otp, code);
          if (ok) consume(ctx, tx, otp);
        }
      }
      if (!ok) {
        // A failure counts against the session itself, whatever the method. Asking for a fresh
        // code therefore does not give a fresh set of tries: five failures end the session.
        mfa["attempts"] = mfa.value("attempts", 0.0) + 1;
        save(ctx, tx, challenges(), mfa);
        wrong = true;
        return;
      }
      consume(ctx, tx, mfa);
      out = issueSession(ctx, tx, str(mfa, "user_id"));
    });
    if (wrong) throw ApiError(400, "Invalid or expired code.");
    sendJson(res, 200, out);
  }));

  // Authenticator setup: a secret to show, then a first code to switch it on.
  s.Post("/auth/totp/setup", handler([&ctx](const httplib::Request& req, httplib::Response& res) {
    const auto caller = requireCaller(ctx, req);
    Json out = Json::object();
    ctx.storage->write([&](Transaction& tx) {
      auto row = tx.get(accounts().schema, caller.userId);
      if (!row) throw ApiError(404, "Account not found.");
      auto a = parseJson(row->json);
      // A running authenticator keeps its secret; it has to be disabled first. Before it is
      // enabled, calling setup again simply replaces the pending secret.
      if (a.value("totp_enabled", false)) throw ApiError(409, "The authenticator is already on.");
      const auto secret = base32Encode(randomBytes(20));
      a["totp_secret"] = secret;
      save(ctx, tx, accounts(), a);
      out["secret"] = secret;
      out["otpauthUrl"] = "otpauth://totp/QuorelDocs:" + formEncode(str(a, "email")) + "?secret=" + secret +
                          "&issuer=QuorelDocs&algorithm=SHA1&digits=6&period=30";
    });
    sendJson(res, 200, out);
  }));
  // Builds the handler for both directions. The flag is captured by value because the handler
  // lives on after this function returns. Either way a current code is required, so a stolen
  // access token alone cannot turn the authenticator off.
  auto totpSwitch = [&ctx](bool on) {
    return handler([&ctx, on](const httplib::Request& req, httplib::Response& res) {
      const auto caller = requireCaller(ctx, req);
      const auto body = parseBody(req, ctx);
      ctx.storage->write([&](Transaction& tx) {
        auto row = tx.get(accounts().schema, caller.userId);
        if (!row) throw ApiError(404, "Account not found.");
        auto a = parseJson(row->json);
        const auto secret = base32Decode(str(a, "totp_secret"));
        if (!secret || secret->empty() || !totpVerify(*secret, str(body, "code"), ctx.clock.nowSec())) {
          throw ApiError(400, "Invalid or expired code.");
        }
        a["totp_enabled"] = on;
        if (!on) a["totp_secret"] = "";
        save(ctx, tx, accounts(), a);
      });
      res.status = 204;
    });
  };
  s.Post("/auth/totp/enable", totpSwitch(true));
  s.Post("/auth/totp/disable", totpSwitch(false));
  s.Post("/auth/mfa/email", handler([&ctx](const httplib::Request& req, httplib::Response& res) {
    const auto caller = requireCaller(ctx, req);
    const auto body = parseBody(req, ctx);
    ctx.storage->write([&](Transaction& tx) {
      auto row = tx.get(accounts().schema, caller.userId);
      if (!row) throw ApiError(404, "Account not found.");
      auto a = parseJson(row->json);
      a["email_mfa"] = body.value("enabled", false) == true;
      save(ctx, tx, accounts(), a);
    });
    res.status = 204;
  }));

  // Mailed links: password reset, address verification, address change.
  s.Post("/auth/request-password-reset", handler([&ctx](const httplib::Request& req, httplib::Response& res) {
    const auto email = normalizeEmail(str(parseBody(req, ctx), "email"));
    checkLoginLimits(ctx, req, "");
    ctx.storage->write([&](Transaction& tx) {
      const auto account = findOne(tx, accounts(), eq("email", email));
      // An unknown address gets the same 204 as a known one, so the form does not tell who has an
      // account.
      if (!account) return;
      const auto token = randomToken(32);
      newChallenge(ctx, tx, "reset", str(*account, "user_id"), email, token, kLinkTtlMs);
      sendLink(ctx, req, email, "password-reset", token, "Reset your QuorelDocs password", "/reset-password");
    });
    res.status = 204;
  }));
  s.Post("/auth/confirm-password-reset", handler([&ctx](const httplib::Request& req, httplib::Response& res) {
    const auto body = parseBody(req, ctx);
    const auto password = str(body, "password");
    if (password.size() < 8 || password.size() > 1024) throw ApiError(400, "The password must be at least 8 characters long.");
    const auto hash = hashPassword(password);
    bool ok = false;
    ctx.storage->write([&](Transaction& tx) {
      auto c = findOne(tx, challenges(), eq("code_hash", sha256Hex(str(body, "token"))));
      // Codes and links share one collection, so the kind must match; a verification link cannot
      // reset a password.
      if (!c || str(*c, "kind") != "reset" || !challengeLive(ctx, *c)) return;
      // The link is spent before the account is looked up. If the account has gone, the caller
      // gets the 400 and the link stays used.
      consume(ctx, tx, *c);
      auto row = tx.get(accounts().schema, str(*c, "user_id"));
      if (!row) return;
      auto a = parseJson(row->json);
      a["password_hash"] = hash;
      save(ctx, tx, accounts(), a);
      // Changing the password ends existing sessions, so someone who held a refresh token is cut
      // off as well.
      revokeUser(ctx, tx, str(*c, "user_id"));
      ok = true;
    });
    if (!ok) throw ApiError(400, "The reset link is invalid or has expired.");
    res.status = 204;
  }));
  s.Post("/auth/request-verification", handler([&ctx](const httplib::Request& req, httplib::Response& res) {
    const auto email = normalizeEmail(str(parseBody(req, ctx), "email"));
    checkLoginLimits(ctx, req, "");
    ctx.storage->write([&](Transaction& tx) {
      const auto account = findOne(tx, accounts(), eq("email", email));
      // Unknown and already verified addresses both end silently with 204.
      if (!account || account->value("verified", false)) return;
      const auto token = randomToken(32);
      newChallenge(ctx, tx, "verify", str(*account, "user_id"), email, token, kLinkTtlMs);
      sendLink(ctx, req, email, "verification", token, "Confirm your QuorelDocs email address", "/verify-email");
    });
    res.status = 204;
  }));
  s.Post("/auth/confirm-verification", handler([&ctx](const httplib::Request& req, httplib::Response& res) {
    const auto body = parseBody(req, ctx);
    bool ok = false;
    ctx.storage->write([&](Transaction& tx) {
      auto c = findOne(tx, challenges(), eq("code_hash", sha256Hex(str(body, "token"))));
      if (!c || str(*c, "kind") != "verify" || !challengeLive(ctx, *c)) return;
      consume(ctx, tx, *c);
      const auto userId = str(*c, "user_id");
      // The verified flag lives in two places, the account row and the user record, and both
      // change in this one write to stay in step.
      if (auto row = tx.get(accounts().schema, userId)) {
        auto a = parseJson(row->json);
        a["verified"] = true;
        save(ctx, tx, accounts(), a);
      }
      if (auto u = tx.get(users().schema, userId)) {
        auto user = parseJson(u->json);
        user["verified"] = true;
        WriteEffects fx;
        Records(ctx).put(tx, users(), user, false, u->created, u->updated, fx);
      }
      ok = true;
    });
    if (!ok) throw ApiError(400, "The verification link is invalid or has expired.");
    res.status = 204;
  }));
  s.Post("/auth/request-email-change", handler([&ctx](const httplib::Request& req, httplib::Response& res) {
    const auto caller = requireCaller(ctx, req);
    const auto email = normalizeEmail(str(parseBody(req, ctx), "email"));
    if (!plausibleEmail(email)) throw ApiError(400, "Enter a valid email address.");
    ctx.storage->write([&](Transaction& tx) {
      if (findOne(tx, accounts(), eq("email", email))) return;  // taken: say nothing
      const auto token = randomToken(32);
      // The challenge holds the new address and the mail goes there too, so following the link
      // shows that the user can read it. The account keeps the old address until then.
      newChallenge(ctx, tx, "email-change", caller.userId, email, token, kLinkTtlMs);
      sendLink(ctx, req, email, "email-change", token, "Confirm your new QuorelDocs email address", "/confirm-email-change");
    });
    res.status = 204;
  }));
  s.Post("/auth/confirm-email-change", handler([&ctx](const httplib::Request& req, httplib::Response& res) {
    const auto body = parseBody(req, ctx);
    bool ok = false;
    ctx.storage->write([&](Transaction& tx) {
      auto c = findOne(tx, challenges(), eq("code_hash", sha256Hex(str(body, "token"))));
      if (!c || str(*c, "kind") != "email-change" || !challengeLive(ctx, *c)) return;
      const auto email = str(*c, "email");
      // The address is checked again because someone may have taken it in the hour the link is
      // valid. The check precedes consume, so this refusal does not use up the link.
      if (findOne(tx, accounts(), eq("email", email))) return;
      consume(ctx, tx, *c);
      const auto userId = str(*c, "user_id");
      if (auto row = tx.get(accounts().schema, userId)) {
        auto a = parseJson(row->json);
        a["email"] = email;
        save(ctx, tx, accounts(), a);
      }
      if (auto u = tx.get(users().schema, userId)) {
        auto user = parseJson(u->json);
        user["email"] = email;
        WriteEffects fx;
        Records(ctx).put(tx, users(), user, false, u->created, u->updated, fx);
      }
      ok = true;
    });
    if (!ok) throw ApiError(400, "The confirmation link is invalid or has expired.");
    res.status = 204;
  }));

  // ---- provider sign-in ----
  s.Get("/auth/oauth/providers", handler([&ctx](const httplib::Request& req, httplib::Response& res) {
    Json items = Json::array();
    for (const char* name : kProviders) {
      Json p = Json::object();
      p["name"] = name;
      p["configured"] = providerConfig(ctx, req, name).has_value();
      items.push_back(p);
    }
    sendJson(res, 200, Json{{"items", items}});
  }));

  // Begins a provider sign-in. The state row remembers what the later steps must agree on:
  // provider, redirect and, for the desktop, the verifier hash. The client gets the URL to open
  // and hands state and code to the exchange route.
  s.Get("/auth/oauth/([a-z0-9_-]+)/start", handler([&ctx](const httplib::Request& req, httplib::Response& res) {
    const std::string provider = req.matches[1];
    const auto cfg = providerConfig(ctx, req, provider);
    if (!cfg) throw ApiError(404, "Sign-in with " + provider + " is not configured.");
    const auto desktopRedirect = req.get_param_value("desktopRedirectUri");
    const auto verifierHash = req.get_param_value("desktopVerifierHash");
    const auto appOrigin = req.get_param_value("appOrigin");
    std::string redirect;
    if (!desktopRedirect.empty()) {
      if (!isLoopbackRedirect(desktopRedirect, provider)) {
        throw ApiError(400, "desktopRedirectUri must be this machine's loopback sign-in address.");
      }
      const auto decoded = base64UrlDecode(verifierHash);
      // A SHA-256 digest is 32 bytes. The desktop app sends only the hash now and the verifier
      // itself at the exchange, which proves that the same app finishes what it started.
      if (!decoded || decoded->size() != 32) throw ApiError(400, "desktopVerifierHash must be a base64url SHA-256 value.");
      redirect = desktopRedirect;
    } else {
      redirect = publicBaseUrl(ctx, req) + "/auth/oauth/" + provider + "/callback";
    }
    const auto state = randomToken(24);
    ctx.storage->write([&](Transaction& tx) {
      Json row = Json::object();
      row["state"] = state;
      row["provider"] = provider;
      // Stored because OAuth wants the redirect of the token request to equal the one used for
      // authorization.
      row["redirect_uri"] = redirect;
      row["verifier_hash"] = desktopRedirect.empty() ? "" : verifierHash;
      row["app_origin"] = appOrigin;
      row["return_to"] = req.get_param_value("returnTo");
      row["expires_at"] = isoFromMillis(ctx.clock.nowMs() + kCodeTtlMs);
      row["consumed"] = false;
      save(ctx, tx, oauthStates(), row);
    });
    // A configured authorize URL may already have a query, in which case the parameters are joined
    // with "&".
    auto authUrl = cfg->authUrl + (cfg->authUrl.find('?') == std::string::npos ? "?" : "&") +
                   "response_type=code&client_id=" + formEncode(cfg->clientId) + "&redirect_uri=" + formEncode(redirect) +
                   "&scope=" + formEncode(cfg->scope) + "&state=" + formEncode(state);
    if (ctx.config.testIdentityProvider && req.has_param("loginHint")) {
      authUrl += "&login_hint=" + formEncode(req.get_param_value("loginHint"));
    }
    sendJson(res, 200, Json{{"authUrl", authUrl}, {"state", state}});
  }));

  s.Post("/auth/oauth/([a-z0-9_-]+)/exchange", handler([&ctx](const httplib::Request& req, httplib::Response& res) {
    const std::string provider = req.matches[1];
    const auto body = parseBody(req, ctx);
    const auto state = str(body, "state");
    const auto code = str(body, "code");
    if (state.empty() || code.empty()) throw ApiError(400, "state and code are required.");
    const auto cfg = providerConfig(ctx, req, provider);
    if (!cfg) throw ApiError(404, "Sign-in with " + provider + " is not configured.");
    Json st;
    // The state is consumed in a write of its own, before any network call, so the transaction is
    // not held open while a provider takes up to 20 seconds. A later failure means starting the
    // sign-in again.
    ctx.storage->write([&](Transaction& tx) {
      auto row = findOne(tx, oauthStates(), eq("state", state));
      if (!row || row->value("consumed", false) || str(*row, "provider") != provider ||
          millisFromIso(str(*row, "expires_at")).value_or(0) <= ctx.clock.nowMs()) {
        throw ApiError(400, "The sign-in has expired. Try again.");
      }
      (*row)["consumed"] = true;  // one exchange per state, whatever its outcome
      save(ctx, tx, oauthStates(), *row);
      st = *row;
    });
    if (const auto expected = str(st, "verifier_hash"); !expected.empty()) {
      const auto verifier = str(body, "desktopVerifier");
      // Compares text: the verifier is hashed, base64url-encoded and matched against the string
      // stored at the start. A state from the web flow has no hash and skips this step.
      if (verifier.empty() || !constantTimeEquals(base64Url(sha256(verifier)), expected)) {
        throw ApiError(400, "The sign-in could not be confirmed for this device.");
      }
    }
    const auto token = providerCall(cfg->tokenUrl,
                                    "grant_type=authorization_code&code=" + formEncode(code) + "&redirect_uri=" +
                                        formEncode(str(st, "redirect_uri")) + "&client_id=" + formEncode(cfg->clientId) +
                                        "&client_secret=" + formEncode(cfg->clientSecret),
                                    "");
    const auto access = str(token, "access_token");
    if (access.empty()) throw ApiError(502, "The sign-in provider did not issue a token.");
    const auto info = providerCall(cfg->userInfoUrl, "", access);
    const auto email = normalizeEmail(str(info, "email"));
    if (!plausibleEmail(email) || info.value("email_verified", true) == false) {
      throw ApiError(400, "The provider did not confirm an email address for this account.");
    }
    auto name = str(info, "name");
    // Covers providers that send a null or missing name but do have a login, as GitHub can.
    if (name.empty()) name = str(info, "login");
    Json out;
    ctx.storage->write([&](Transaction& tx) { out = issueSession(ctx, tx, accountForEmail(ctx, tx, email, name)); });
    sendJson(res, 200, out);
  }));

  // The web pop-up flow: the provider returns here and the page hands code and state back.
  s.Get("/auth/oauth/([a-z0-9_-]+)/callback", handler([&ctx](const httplib::Request& req, httplib::Response& res) {
    const std::string provider = req.matches[1];
    std::string origin;
    ctx.storage->read([&](Transaction& tx) {
      // The origin to post to comes from the row saved at the start, not from this request. An
      // unknown state leaves it empty.
      if (auto row = findOne(tx, oauthStates(), eq("state", req.get_param_value("state")))) origin = str(*row, "app_origin");
    });
    Json payload = Json::object();
    payload["provider"] = provider;
    payload["state"] = req.get_param_value("state");
    payload["code"] = req.get_param_value("code");
    if (req.has_param("error")) payload["error"] = req.get_param_value("error");
    Json message = Json{{"type", "quorel-auth-oauth-result"}, {"payload", payload}};
    // JSON inside a script element: "<" is escaped so the text cannot close the element.
    std::string data = jsStringify(message);
    std::string safe;
    for (char c : data) safe += c == '<' ? std::string("\\u003c") : std::string(1, c);
    // An empty origin becomes the text "null", which the script tests for: it then posts nothing
    // and just closes the window. jsStringify adds the quotes that make both values valid script
    // literals.
    std::string target = jsStringify(Json(origin.empty() ? std::string("null") : origin));
    std::string safeTarget;
    for (char c : target) safeTarget += c == '<' ? std::string("\\u003c") : std::string(1, c);
    // The page contains the sign-in code, so browsers and proxies must not keep it.
    res.set_header("Cache-Control", "no-store");
    res.set_content("<!doctype html><html lang=\"en\"><meta charset=\"utf-8\"><title>QuorelDocs sign-in</title>"
                    "<p>You can close this window.</p><script>(function(){var m=" + safe + ";var o=" + safeTarget +
                    ";if(window.opener&&o!==\"null\"){window.opener.postMessage(m,o);}window.close();})();</script></html>",
                    "text/html; charset=utf-8");
  }));

  // Routes added below this line exist only with the test provider switched on; anything meant for
  // normal use belongs above it.
  if (!ctx.config.testIdentityProvider) return;

  // The built-in test identity provider: signs in whoever `login_hint` names at once.
  s.Get("/__test-idp/authorize", handler([idp, &ctx](const httplib::Request& req, httplib::Response& res) {
    const auto redirect = req.get_param_value("redirect_uri");
    if (redirect.rfind("http://", 0) != 0 && redirect.rfind("https://", 0) != 0) throw ApiError(400, "bad redirect_uri");
    auto email = normalizeEmail(req.get_param_value("login_hint"));
    if (email.empty()) email = "oauth-user@example.test";
    const auto code = randomToken(18);
    {
      std::lock_guard<std::mutex> lock(idp->mutex);
      // The code is good for 60 seconds and is bound to this redirect, which the token endpoint
      // compares.
      idp->codes[code] = TestIdpCode{email, redirect, ctx.clock.nowMs() + 60000};
    }
    res.set_redirect(redirect + (redirect.find('?') == std::string::npos ? "?" : "&") + "code=" + formEncode(code) +
                     "&state=" + formEncode(req.get_param_value("state")));
  }));
  s.Post("/__test-idp/token", handler([idp, &ctx](const httplib::Request& req, httplib::Response& res) {
    const auto code = req.get_param_value("code");
    // The lock is held to the end of the handler because the iterator into codes is used until the
    // erase.
    std::lock_guard<std::mutex> lock(idp->mutex);
    auto it = idp->codes.find(code);
    if (it == idp->codes.end() || it->second.expiresMs < ctx.clock.nowMs() ||
        it->second.redirectUri != req.get_param_value("redirect_uri")) {
      throw ApiError(400, "invalid_grant");
    }
    const auto token = randomToken(18);
    idp->tokens[token] = it->second.email;
    // Erasing the code makes it single-use. The address was copied into tokens on the line before,
    // so nothing refers to the erased entry.
    idp->codes.erase(it);
    sendJson(res, 200, Json{{"access_token", token}, {"token_type", "Bearer"}});
  }));
  s.Get("/__test-idp/userinfo", handler([idp](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(idp->mutex);
    auto it = idp->tokens.find(bearerToken(req));
    if (it == idp->tokens.end()) throw ApiError(401, "invalid_token");
    const auto email = it->second;
    sendJson(res, 200, Json{{"email", email}, {"email_verified", true}, {"name", email.substr(0, email.find('@'))}});
  }));
}

}  // namespace quorel::cloud
