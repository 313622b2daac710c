/*
 * Assembles the cloud service and controls its life. Starting it fills one shared Context with the
 * signing key, storage, mailer, fault rules, rate limiter and change hub, then opens the HTTP
 * server to requests. Hooks and route handlers reach those parts through the Context, so they must
 * exist before the server listens. Destroying the service shuts the server down.
 */
#include "services/cloud/service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "services/cloud/api/handler.hpp"
#include "services/cloud/auth/crypto.hpp"
#include "services/cloud/auth/rate_limiter.hpp"
#include "services/cloud/context.hpp"
#include "services/cloud/faults.hpp"
#include "services/cloud/http/http_server.hpp"
#include "services/cloud/mail/mailer.hpp"
#include "services/cloud/realtime/change_hub.hpp"
#include "services/cloud/records/collections.hpp"
#include "services/cloud/records/idempotency.hpp"

namespace quorel::cloud {
namespace fs = std::filesystem;

namespace {

// The access-token key: from the configured file, else made once in the data folder
// (readable by the service's user only). Never built into the program.
std::string loadSigningKey(const Config& c) {
  const auto path = c.signingKeyFile.empty() ? (fs::path(c.dataDir) / "signing.key").string() : c.signingKeyFile;
  if (fs::exists(path)) {
    std::ifstream in(path, std::ios::binary);
    std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
    // Measured after trailing line ends are trimmed: 31 characters plus a newline fill 32 bytes on
    // disk but are still refused.
    if (key.size() < 32) throw std::runtime_error("the signing key in " + path + " is shorter than 32 bytes");
    return key;
  }
  // Only the default path may be generated. A configured path that doesn't exist stops the start,
  // so a mistyped name can't silently switch the service to a new key.
  if (!c.signingKeyFile.empty()) throw std::runtime_error("the signing key file " + path + " is missing");
  // 48 random bytes encode to 64 characters, so the stored key passes the 32-byte check on the
  // next start.
  const auto key = base64Url(randomBytes(48));
  // Written beside the final path and renamed into place, so an interrupted write can't leave a
  // partial key where the next start would load it.
  const auto tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot write " + tmp);
  // A short write counts as failure, and the data is flushed before the rename makes it visible.
  const bool ok = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot write " + path);
  return key;
}

}  // namespace

CloudService::CloudService(Config config) : ctx_(std::make_unique<Context>()) { ctx_->config = std::move(config); }

CloudService::~CloudService() { stop(); }

// Returns the port the server reports; throws if a step fails or the server can't listen.
int CloudService::start() {
  auto& c = ctx_->config;
  fs::create_directories(c.dataDir);
  // Replaces the mode outright, dropping any group and other access an existing folder had.
  fs::permissions(c.dataDir, fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directories(fs::path(c.dataDir) / "files");
  ctx_->signingKey = loadSigningKey(c);
  std::vector<const CollectionSchema*> schemas;
  for (const auto* def : allCollections()) schemas.push_back(&def->schema);
  ctx_->storage = openSqliteStorage((fs::path(c.dataDir) / "quorel-cloud.sqlite3").string(), schemas);
  ctx_->mailer = std::make_unique<Mailer>(c.smtp, (fs::path(c.dataDir) / "outbox").string());
  ctx_->faults = std::make_unique<Faults>(*ctx_, c.faultsToken);
  ctx_->limiter = std::make_unique<RateLimiter>();

  HttpServer::Options o;
  o.host = c.host;
  o.port = c.port;
  o.threads = c.threads;
  server_ = std::make_unique<HttpServer>(o);
  // The hub keeps to this server's raw pointer, so the server has to be created first.
  ctx_->hub = std::make_unique<ChangeHub>(server_.get());
  // The extra 1 MiB leaves room for the rest of a request that carries a file of the largest
  // permitted size.
  server_->set_payload_max_length(c.maxFileBytes + 1024 * 1024);
  server_->set_keep_alive_max_count(1000);
  server_->set_keep_alive_timeout(15);
  server_->setPreRouteHook([this](const RequestHead& head) { return ctx_->faults->apply(head); });
  server_->setStreamClosedCallback([this](std::uint64_t id) { ctx_->hub->remove(id); });
  registerRoutes();
  Idempotency::purgeExpired(*ctx_);
  const int port = server_->start();
  if (port < 0) throw std::runtime_error("cannot listen on " + c.host + ":" + std::to_string(c.port));
  c.port = port;
  return port;
}

// Does nothing if start() never got as far as creating the server. The destructor calls it too, so
// shutdown() can run twice.
void CloudService::stop() {
  if (server_) server_->shutdown();
}

void CloudService::registerRoutes() {
  auto& s = *server_;
  auto& ctx = *ctx_;
  s.Get("/health", handler([](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"status":"ok"})", "application/json");
  }));
  s.Get("/api/health", handler([](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"status":"ok"})", "application/json");
  }));
  // Decided once at start: when faults are disabled the route doesn't exist at all.
  if (ctx.faults->enabled()) {
    s.Post("/__faults", handler([&ctx](const httplib::Request& req, httplib::Response& res) {
      const auto body = parseBody(req, ctx);
      std::vector<FaultRule> rules;
      for (const auto& r : body.value("rules", Json::array())) {
        FaultRule f;
        f.method = r.value("method", "");
        f.pathPrefix = r.value("path", "");
        f.latencyMs = r.value("latencyMs", 0);
        f.status = r.value("status", 0);
        f.retryAfter = r.value("retryAfter", "");
        f.drop = r.value("drop", false);
        f.times = r.value("times", -1L);
        f.afterClaimMs = r.value("afterClaimMs", 0);
        rules.push_back(f);
      }
      // Omitted fields fall back to defaults, so posting {} passes an empty rule list and a zero
      // clock offset.
      ctx.faults->set(std::move(rules), body.value("clockOffsetMs", 0LL));
      res.set_content(R"({"ok":true})", "application/json");
    }));
  }
  registerAccountRoutes(s, ctx);
  registerRecordRoutes(s, ctx);
  registerWorkspaceRoutes(s, ctx);
  registerRealtime(s, ctx);
  // Fills in only empty answers, so an error body a handler already wrote is kept. An unknown path
  // gets the 404 text; an empty 405 keeps its status with the general message.
  s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) {
      sendError(res, ApiError(res.status == 404 ? 404 : res.status,
                              res.status == 404 ? "The requested resource was not found." : "The request failed."));
    }
  });
}

}  // namespace quorel::cloud
