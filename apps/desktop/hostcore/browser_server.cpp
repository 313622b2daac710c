/*
 * Serves the asset table and a command bridge over loopback HTTP. Each request passes the Host
 * check before routing; the invoke, emit and events routes then check origin and token before they
 * reach the dispatcher. Events flow the other way: a sink registered with the dispatcher fills one
 * queue per subscriber, and the streaming response drains it on a server thread. bind() must come
 * before run(), because it stores the port that the Host and Origin checks and url() use. stop()
 * wakes waiting streams before it stops the server.
 */
#include "browser_server.hpp"

#include <httplib.h>
#include <sys/random.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

#include "assets.hpp"
#include "dispatcher.hpp"

namespace quorel::host {

std::string makeBridgeToken() {
  unsigned char bytes[32];
  size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from got and retries on EINTR.
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("no system randomness for the bridge token");
    }
    got += static_cast<size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // High half first: byte 0xA7 becomes "a7", so 32 bytes give 64 characters.
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

namespace {

// Differences are gathered over the whole length, so the time taken does not show where the first
// mismatch is. Only a length mismatch returns early.
bool constantTimeEquals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// One subscriber's queue of server-sent-event frames.
struct EventQueue {
  // Guards frames and closed; cv is notified after either changes.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> frames;
  bool closed = false;
};

std::string sseFrame(const std::string& name, const std::string& payload) {
  // Payloads are single-line JSON; names come from our own event table.
  return "event: " + name + "\ndata: " + payload + "\n\n";
}

void sendJson(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  // Invalid UTF-8 in the body is replaced instead of making dump() throw, which matters for error
  // texts built from arbitrary bytes.
  res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

void sendError(httplib::Response& res, int status, const std::string& text) {
  sendJson(res, status, Json{{"ok", false}, {"error", text}});
}

}  // namespace

struct BrowserServer::Impl {
  // Held by reference, as is the asset table, so both must outlive the server.
  Dispatcher& dispatcher;
  const AssetTable& assets;
  std::string token;
  httplib::Server server;
  int port = 0;
  // Guards queues, the list through which stop() reaches the open streams.
  std::mutex queuesMu;
  std::vector<std::shared_ptr<EventQueue>> queues;
  std::atomic<bool> stopping{false};

  Impl(Dispatcher& d, const AssetTable& a, std::string t) : dispatcher(d), assets(a), token(std::move(t)) {}

  bool hostAllowed(const httplib::Request& req) const {
    std::string host = req.get_header_value("Host");
    std::string p = std::to_string(port);
    return host == "127.0.0.1:" + p || host == "localhost:" + p;
  }

  bool originAllowed(const httplib::Request& req) const {
    // Clients other than browsers usually send no Origin; they still have to pass the token check.
    if (!req.has_header("Origin")) return true;
    std::string origin = req.get_header_value("Origin");
    std::string p = std::to_string(port);
    return origin == "http://127.0.0.1:" + p || origin == "http://localhost:" + p;
  }

  // Answers and returns false when a bridge request lacks the token or comes from elsewhere.
  bool authorised(const httplib::Request& req, httplib::Response& res) const {
    if (!originAllowed(req)) {
      sendError(res, 403, "Forbidden origin");
      return false;
    }
    std::string site = req.get_header_value("Sec-Fetch-Site");
    // Browsers send "none" for navigation the user starts, such as a typed address; an empty value
    // means the client does not send this header.
    if (!site.empty() && site != "same-origin" && site != "none") {
      sendError(res, 403, "Forbidden origin");
      return false;
    }
    std::string auth = req.get_header_value("Authorization");
    // "Bearer " is seven characters, so substr(7) is the bare token; the prefix test runs first,
    // which keeps substr within range.
    if (!auth.starts_with("Bearer ") || !constantTimeEquals(auth.substr(7), token)) {
      res.set_header("WWW-Authenticate", "Bearer");
      sendError(res, 401, "Missing or wrong bridge token");
      return false;
    }
    return true;
  }

  static bool isJson(const httplib::Request& req) {
    std::string ct = req.get_header_value("Content-Type");
    // The second form admits parameters, as in "application/json; charset=utf-8". HTML forms
    // cannot send this type.
    return ct == "application/json" || ct.starts_with("application/json;");
  }

  void install() {
    // An open event stream occupies a worker while it waits, so the pool must leave threads free
    // for ordinary requests.
    server.new_task_queue = [] { return new httplib::ThreadPool(32); };
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (!hostAllowed(req)) {
        res.status = 403;
        res.set_content("Forbidden host", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });

    server.Post("/__bridge/invoke", [this](const httplib::Request& req, httplib::Response& res) {
      if (!authorised(req, res)) return;
      if (!isJson(req)) return sendError(res, 415, "Commands must be sent as application/json");
      // With exceptions turned off, malformed text gives a discarded value, which the next test
      // turns into a 400.
      Json body = Json::parse(req.body, nullptr, false);
      if (body.is_discarded() || !body.is_object() || !body.contains("command") || !body["command"].is_string())
        return sendError(res, 400, "Expected {\"command\": NAME, \"args\": {...}}");
      Json args = body.contains("args") ? body["args"] : Json::object();
      CommandResult r = dispatcher.call(body["command"].get<std::string>(), args);
      if (r.ok) {
        res.status = 200;
        res.set_header("Cache-Control", "no-store");
        // valueJson is already serialised and is spliced in as it stands: the text "pong a" in
        // quotes gives {"ok":true,"value":"pong a"}.
        res.set_content("{\"ok\":true,\"value\":" + r.valueJson + "}", "application/json");
      } else {
        // A failed command is still a 200 with ok false; 4xx statuses are for requests that never
        // reached the dispatcher.
        sendError(res, 200, r.error);
      }
    });

    server.Post("/__bridge/emit", [this](const httplib::Request& req, httplib::Response& res) {
      if (!authorised(req, res)) return;
      if (!isJson(req)) return sendError(res, 415, "Events must be sent as application/json");
      Json body = Json::parse(req.body, nullptr, false);
      if (body.is_discarded() || !body.is_object() || !body.contains("event") || !body["event"].is_string())
        return sendError(res, 400, "Expected {\"event\": NAME, \"payload\": ...}");
      // A missing payload becomes JSON null and reaches the dispatcher as the text "null".
      Json payload = body.contains("payload") ? body["payload"] : Json();
      std::string err = dispatcher.receivePageEvent(body["event"].get<std::string>(), payload.dump());
      if (err.empty()) {
        sendJson(res, 200, Json{{"ok", true}});
      } else {
        sendError(res, 200, err);
      }
    });

    server.Get("/__bridge/events", [this](const httplib::Request& req, httplib::Response& res) {
      if (!authorised(req, res)) return;
      auto q = std::make_shared<EventQueue>();
      {
        std::lock_guard lk(queuesMu);
        queues.push_back(q);
      }
      int sinkId = dispatcher.addSink([q](const std::string& name, const std::string& payload) {
        std::lock_guard lk(q->mu);
        // The cap bounds memory when a client reads slowly: at 10000 waiting frames, new ones are
        // dropped and the older ones kept.
        if (q->frames.size() < 10000) q->frames.push_back(sseFrame(name, payload));
        q->cv.notify_one();
      });
      res.set_header("Cache-Control", "no-store");
      res.set_header("X-Accel-Buffering", "no");
      res.set_chunked_content_provider(
          "text/event-stream",
          [this, q, first = true](size_t, httplib::DataSink& sink) mutable {
            // The first call sends a comment line at once, so the client sees an open stream
            // before any event occurs. Lines starting with a colon are ignored by event-stream
            // parsers.
            if (first) {
              first = false;
              const std::string hello = ": connected\n\n";
              return sink.write(hello.data(), hello.size());
            }
            std::deque<std::string> out;
            {
              std::unique_lock lk(q->mu);
              // The predicate also catches frames queued before the wait began. After 15 seconds
              // without any, out stays empty and a keep-alive comment is sent instead.
              q->cv.wait_for(lk, std::chrono::seconds(15), [&] { return q->closed || !q->frames.empty(); });
              if (q->closed) {
                sink.done();
                return true;
              }
              // Swapping takes the whole batch under the lock; the network writes below run
              // without it, so a slow client does not block the sink.
              out.swap(q->frames);
            }
            if (out.empty()) out.push_back(": keep-alive\n\n");
            for (const auto& f : out)
              if (!sink.write(f.data(), f.size())) return false;
            return !stopping.load();
          },
          [this, q, sinkId](bool) {
            // Runs when the response ends, whether it completed or not. Without it the dispatcher
            // would go on filling a queue that nobody reads.
            dispatcher.removeSink(sinkId);
            std::lock_guard lk(queuesMu);
            queues.erase(std::remove(queues.begin(), queues.end(), q), queues.end());
          });
    });

    // Everything else under /__bridge/ is a misuse: commands only as POST.
    server.Get(R"(/__bridge/.*)", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Allow", "POST");
      sendError(res, 405, "Bridge commands must be sent with POST");
    });

    // httplib tries handlers in the order they were registered, so this catch-all must stay after
    // the bridge routes.
    server.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      auto a = assets.lookup(req.path);
      if (!a) {
        res.status = 404;
        res.set_content("Not found", "text/plain");
        return;
      }
      res.set_header("X-Content-Type-Options", "nosniff");
      res.set_header("Referrer-Policy", "no-referrer");
      if (a->isHtml) {
        res.set_header("Content-Security-Policy", std::string(contentSecurityPolicy()));
        res.set_header("Cache-Control", "no-cache");
      }
      res.set_content(std::move(a->body), a->mediaType);
    });
  }
};

BrowserServer::BrowserServer(Dispatcher& d, const AssetTable& a, std::string token)
    : impl_(std::make_unique<Impl>(d, a, std::move(token))) {
  impl_->install();
}

BrowserServer::~BrowserServer() { stop(); }

int BrowserServer::bind(int port) {
  // Port 0 lets the system choose. A fixed port yields itself or -1, so one check covers both ways
  // of failing.
  int bound = port == 0 ? impl_->server.bind_to_any_port("127.0.0.1")
                        : (impl_->server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) throw std::runtime_error("Could not listen on 127.0.0.1:" + std::to_string(port));
  impl_->port = bound;
  return bound;
}

// Uses the socket that bind() opened. The object must outlive this call, so an owner running it on
// another thread stops and joins that thread before destroying the server.
void BrowserServer::run() { impl_->server.listen_after_bind(); }

void BrowserServer::stop() {
  impl_->stopping = true;
  {
    std::lock_guard lk(impl_->queuesMu);
    for (auto& q : impl_->queues) {
      // closed is set under the queue's own lock, so a stream cannot test it, miss the change and
      // then sleep through the notification. The order is queuesMu first, then mu; keep it.
      std::lock_guard qlk(q->mu);
      q->closed = true;
      q->cv.notify_all();
    }
  }
  impl_->server.stop();
}

int BrowserServer::port() const { return impl_->port; }

std::string BrowserServer::url() const {
  // Browsers do not send the fragment to the server, so the token stays out of request lines.
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/#token=" + impl_->token;
}

}  // namespace quorel::host
