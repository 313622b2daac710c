/*
 * Wraps one keep-alive HTTP connection to a service on loopback, so that a test names a method, a
 * path and a JSON body and gets a plain Reply back. The verb helpers, list() and create() all end
 * in call(), which adds the stored bearer token. signUp() fills token and userId, and workspace()
 * puts that userId in the owner row, so signUp() has to come first.
 */
#pragma once
// A small JSON client for the service tests.
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>

namespace quorel::cloud::test {

using J = nlohmann::ordered_json;

// A status of 0 means that no HTTP answer arrived, for instance because the connection was
// dropped; body is then null and text empty.
struct Reply {
  int status = 0;
  J body;
  std::string text;
  httplib::Headers headers;
  std::string header(const std::string& k) const {
    auto it = headers.find(k);
    return it == headers.end() ? "" : it->second;
  }
};

class Api {
 public:
  explicit Api(int port) : http_("127.0.0.1", port) {
    http_.set_read_timeout(30, 0);
    http_.set_keep_alive(true);
    http_.set_tcp_nodelay(true);
  }
  std::string token;
  std::string userId;

  Reply call(const std::string& method, const std::string& path, const J& body = J(),
             httplib::Headers headers = {}) {
    // An Authorization header passed by the caller wins over the stored token.
    if (!token.empty() && !headers.count("Authorization")) headers.emplace("Authorization", "Bearer " + token);
    httplib::Result r{nullptr, httplib::Error::Unknown};
    // A null body goes out as an empty string, not as the JSON text "null".
    const auto text = body.is_null() ? std::string() : body.dump();
    if (method == "GET") r = http_.Get(path, headers);
    else if (method == "POST") r = http_.Post(path, headers, text, "application/json");
    else if (method == "PATCH") r = http_.Patch(path, headers, text, "application/json");
    else if (method == "DELETE") r = http_.Delete(path, headers, text, "application/json");
    Reply out;
    if (!r) return out;
    out.status = r->status;
    out.text = r->body;
    out.headers = r->headers;
    // Parsing without exceptions lets an empty or non-JSON answer through as a discarded value;
    // text still holds the raw bytes.
    out.body = J::parse(r->body, nullptr, false);
    return out;
  }
  Reply get(const std::string& p, httplib::Headers h = {}) { return call("GET", p, J(), std::move(h)); }
  Reply post(const std::string& p, const J& b, httplib::Headers h = {}) { return call("POST", p, b, std::move(h)); }
  Reply patch(const std::string& p, const J& b, httplib::Headers h = {}) { return call("PATCH", p, b, std::move(h)); }
  Reply del(const std::string& p, httplib::Headers h = {}) { return call("DELETE", p, J(), std::move(h)); }

  Reply list(const std::string& collection, const std::string& filter, const std::string& extra = "") {
    // extra is appended as it stands, so it must begin with "&" and be percent-encoded already.
    return get("/api/collections/" + collection + "/records?perPage=1000&filter=" + encode(filter) + extra);
  }
  Reply create(const std::string& collection, const J& record, httplib::Headers h = {}) {
    return post("/api/collections/" + collection + "/records", record, std::move(h));
  }

  // Registers and keeps the session.
  J signUp(const std::string& email, const std::string& password = "correct horse 1") {
    auto r = post("/auth/register", J{{"email", email}, {"password", password}, {"displayName", email.substr(0, email.find('@'))},
                                      {"acceptTerms", true}, {"acceptPrivacy", true}, {"receiveProductUpdates", false}});
    token = r.body.value("accessToken", "");
    userId = r.body.contains("user") ? r.body["user"].value("id", "") : "";
    return r.body;
  }
  // A workspace with this user as owner.
  std::string workspace(const std::string& id, const std::string& name = "W") {
    create("workspaces", J{{"id", id}, {"name", name}});
    create("workspace_members", J{{"workspace_id", id}, {"user_id", userId}, {"role", "owner"}});
    return id;
  }

  static std::string encode(const std::string& s) {
    std::string out;
    static const char* d = "0123456789ABCDEF";
    // Unsigned bytes keep c >> 4 within 0 to 15 for non-ASCII input too. A space (0x20) becomes
    // "%20".
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.') out.push_back(static_cast<char>(c));
      else {
        out.push_back('%');
        out.push_back(d[c >> 4]);
        out.push_back(d[c & 15]);
      }
    }
    return out;
  }

 private:
  httplib::Client http_;
};

}  // namespace quorel::cloud::test
