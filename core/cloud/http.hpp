#pragma once
// HTTP for the cloud client over libcurl: http and https only, also on redirects. Calls
// block the calling thread (a dispatcher worker or one of the client's own threads).
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorel::cloud {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  long timeoutMs = 60'000;
  long connectTimeoutMs = 15'000;
};

struct HttpResponse {
  long status = 0;
  std::map<std::string, std::string> headers;  // names in lower case; a repeated header keeps the last value
  std::string body;
  std::optional<std::string> header(const std::string& lowerName) const;
};

// Throws EngineError with code "CLOUD_NETWORK": "Network request timed out" or
// "Network request failed" (the transport's own reason follows after ": ", never a URL).
HttpResponse httpPerform(const HttpRequest& request);

// One server-sent event, as an EventSource reports it.
struct SseEvent {
  std::string event = "message";
  std::string data;
  std::string id;
};

// The event-stream format: lines split on CR, LF or CRLF, "field: value", an empty line
// dispatches. Bytes may arrive in any chunking.
class SseParser {
 public:
  using OnEvent = std::function<void(const SseEvent&)>;
  void feed(std::string_view chunk, const OnEvent& onEvent);

 private:
  void line(std::string_view l, const OnEvent& onEvent);
  std::string buffer_;
  bool lastWasCr_ = false;
  std::string event_;
  std::string data_;
  bool hasData_ = false;
  std::string lastId_;
};

// Opens an event stream and reads it until it ends, `cancel` becomes true, or nothing
// (not even a comment) arrives for idleTimeoutMs. onOpen runs once the answer is 200.
// Returns the HTTP status (0 when the connection failed or was cancelled).
long sseStream(const HttpRequest& request, const std::function<void()>& onOpen, const SseParser::OnEvent& onEvent,
               const std::atomic<bool>& cancel, long idleTimeoutMs = 90'000);

}  // namespace quorel::cloud
