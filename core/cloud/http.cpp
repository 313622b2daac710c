/*
 * Runs blocking libcurl transfers in two forms: httpPerform collects a whole answer, and sseStream
 * feeds body bytes to SseParser as they arrive. Both create an Easy handle, let configure apply
 * the request, then add their own callbacks before performing the transfer. libcurl hands each
 * callback a pointer to an Exchange or Stream on the caller's stack, which works because the call
 * doesn't return until the transfer ends. httpPerform throws on transport failure, while sseStream
 * reports it through the returned status.
 */
#include "core/cloud/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "core/base/error.hpp"

namespace quorel::cloud {

namespace {

void globalInit() {
  // Calls may come from several threads at once; the flag makes the first one initialise libcurl
  // while the others wait for it.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Collects one answer. Each callback must return the full byte count, since libcurl treats a
// smaller number as an error and aborts the transfer.
struct Exchange {
  HttpResponse response;
  // Headers of the last answer only: a redirect's headers are dropped when the next
  // status line arrives.
  static size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<Exchange*>(user);
    std::string_view line(data, size * n);
    if (line.rfind("HTTP/", 0) == 0) {
      self->response.headers.clear();
      return size * n;
    }
    auto colon = line.find(':');
    // The blank line that ends the headers has no colon and is skipped here.
    if (colon == std::string_view::npos) return size * n;
    std::string name = lower(std::string(line.substr(0, colon)));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
    self->response.headers[name] = std::string(value);
    return size * n;
  }
  static size_t onBody(char* data, size_t size, size_t n, void* user) {
    static_cast<Exchange*>(user)->response.body.append(data, size * n);
    return size * n;
  }
};

// Owns the handle together with the header list and error buffer. libcurl keeps plain pointers to
// the latter two, so they must live until the transfer is over.
struct Easy {
  CURL* h;
  curl_slist* headers = nullptr;
  char errorText[CURL_ERROR_SIZE] = {0};
  Easy() : h(curl_easy_init()) {
    if (!h) throw EngineError("Network request failed", "CLOUD_NETWORK");
  }
  ~Easy() {
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
  }
};

void configure(Easy& e, const HttpRequest& r) {
  CURL* h = e.h;
  curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
  // Keeps libcurl from using signals for timeouts, which would be unsuitable in a process with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, e.errorText);
  // Only http and https, before and after redirects.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  // A redirect to another host must not carry our Authorization header.
  curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, r.connectTimeoutMs);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  const std::string& m = r.method;
  if (m == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  if (r.body) {
    // The size has to be set before COPYPOSTFIELDS, which uses it to decide how much to copy;
    // otherwise the body would be cut at its first zero byte.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, r.body->c_str());
    // Setting post fields switches libcurl to POST, so another method's name has to be put back.
    if (m != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m == "POST" || m == "PUT" || m == "PATCH") {
    // These methods send an explicit zero-length body when the request has none.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, "");
    if (m != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  bool hasContentType = false;
  for (const auto& [k, v] : r.headers) {
    if (lower(k) == "content-type") hasContentType = true;
    e.headers = curl_slist_append(e.headers, (k + ": " + v).c_str());
  }
  // libcurl would add a form content type and "Expect: 100-continue" on its own.
  if (!hasContentType && r.body) e.headers = curl_slist_append(e.headers, "Content-Type:");
  // A name with nothing after the colon tells libcurl to leave that header out.
  e.headers = curl_slist_append(e.headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, e.headers);
}

// isOfflineMessage searches for both of these texts, so rewording them would change how
// classifyRefreshFailure judges a failure with status 0.
[[noreturn]] void transportFailure(CURLcode code, const char* errorText) {
  if (code == CURLE_OPERATION_TIMEDOUT) throw EngineError("Network request timed out", "CLOUD_NETWORK");
  // The error buffer names hosts at most; the request's URL (and any token in it) never
  // reaches the message.
  std::string reason = errorText[0] ? errorText : curl_easy_strerror(code);
  throw EngineError("Network request failed: " + reason, "CLOUD_NETWORK");
}

}  // namespace

std::optional<std::string> HttpResponse::header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

// An HTTP error such as 404 is a normal return here; only a failed transfer throws.
HttpResponse httpPerform(const HttpRequest& request) {
  globalInit();
  Easy e;
  Exchange x;
  configure(e, request);
  curl_easy_setopt(e.h, CURLOPT_TIMEOUT_MS, request.timeoutMs);
  curl_easy_setopt(e.h, CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
  curl_easy_setopt(e.h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, &Exchange::onBody);
  curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &x);
  CURLcode rc = curl_easy_perform(e.h);
  if (rc != CURLE_OK) transportFailure(rc, e.errorText);
  curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &x.response.status);
  // The response is a member of x, not a local of its own, so it would be copied without
  // std::move.
  return std::move(x.response);
}

// --- server-sent events ---

void SseParser::feed(std::string_view chunk, const OnEvent& onEvent) {
  for (char c : chunk) {
    // The CR has already ended this line, so the LF of a CRLF pair is dropped. The flag is a
    // member because the pair may be split between two chunks.
    if (c == '\n' && lastWasCr_) {
      lastWasCr_ = false;
      continue;
    }
    lastWasCr_ = c == '\r';
    if (c == '\r' || c == '\n') {
      std::string l;
      l.swap(buffer_);
      line(l, onEvent);
      continue;
    }
    buffer_.push_back(c);
  }
}

void SseParser::line(std::string_view l, const OnEvent& onEvent) {
  if (l.empty()) {
    // Tests the flag rather than the text: a bare "data:" line dispatches an event with empty
    // data, while an event without any data line is dropped. lastId_ survives the reset below, so
    // later events carry the same id until a new one arrives.
    if (hasData_) {
      SseEvent e;
      e.event = event_.empty() ? "message" : event_;
      e.data = data_;
      e.id = lastId_;
      onEvent(e);
    }
    event_.clear();
    data_.clear();
    hasData_ = false;
    return;
  }
  if (l.front() == ':') return;
  auto colon = l.find(':');
  std::string_view field = l.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? std::string_view() : l.substr(colon + 1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (field == "event") {
    event_ = value;
  } else if (field == "data") {
    // Several data lines form one text: "data: a" then "data: b" gives "a", a newline, "b".
    if (hasData_) data_.push_back('\n');
    data_.append(value);
    hasData_ = true;
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) lastId_ = value;
  }
}

namespace {

struct Stream {
  SseParser parser;
  const SseParser::OnEvent* onEvent;
  const std::function<void()>* onOpen;
  const std::atomic<bool>* cancel;
  CURL* h;
  bool opened = false;
  long status = 0;
  long idleTimeoutMs;
  // Starts at construction, so time spent connecting and waiting for the first byte also counts as
  // idle.
  std::chrono::steady_clock::time_point lastData = std::chrono::steady_clock::now();

  static size_t onBody(char* data, size_t size, size_t n, void* user) {
    auto* s = static_cast<Stream*>(user);
    // The status is checked at the first body bytes, so onOpen runs then and not when the headers
    // arrive.
    if (!s->opened) {
      curl_easy_getinfo(s->h, CURLINFO_RESPONSE_CODE, &s->status);
      if (s->status != 200) return 0;  // not a stream: stop reading
      s->opened = true;
      if (*s->onOpen) (*s->onOpen)();
    }
    s->lastData = std::chrono::steady_clock::now();
    s->parser.feed(std::string_view(data, size * n), *s->onEvent);
    return size * n;
  }
  // libcurl calls this regularly even when no bytes move, which lets a silent stream notice cancel
  // or the idle limit. A nonzero result aborts the transfer.
  static int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* s = static_cast<Stream*>(user);
    if (s->cancel->load()) return 1;
    auto idle = std::chrono::steady_clock::now() - s->lastData;
    return idle > std::chrono::milliseconds(s->idleTimeoutMs) ? 1 : 0;
  }
};

}  // namespace

long sseStream(const HttpRequest& request, const std::function<void()>& onOpen, const SseParser::OnEvent& onEvent,
               const std::atomic<bool>& cancel, long idleTimeoutMs) {
  globalInit();
  Easy e;
  configure(e, request);
  e.headers = curl_slist_append(e.headers, "Accept: text/event-stream");
  e.headers = curl_slist_append(e.headers, "Cache-Control: no-cache");
  // Set again after the appends, so the list handed over includes the two stream headers.
  curl_easy_setopt(e.h, CURLOPT_HTTPHEADER, e.headers);
  Stream s{{}, &onEvent, &onOpen, &cancel, e.h};
  s.idleTimeoutMs = idleTimeoutMs;
  curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, &Stream::onBody);
  curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &s);
  // Progress callbacks are off by default; without this onProgress would never run.
  curl_easy_setopt(e.h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e.h, CURLOPT_XFERINFOFUNCTION, &Stream::onProgress);
  curl_easy_setopt(e.h, CURLOPT_XFERINFODATA, &s);
  // Undoes the setting made in configure, so libcurl requests no compression and passes the bytes
  // on undecoded.
  curl_easy_setopt(e.h, CURLOPT_ACCEPT_ENCODING, nullptr);
  CURLcode rc = curl_easy_perform(e.h);
  // No body bytes were accepted: a refused stream returns its HTTP code, and a connection that got
  // no answer returns 0.
  if (!s.opened) {
    long status = 0;
    curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &status);
    return rc == CURLE_ABORTED_BY_CALLBACK && status == 0 ? 0 : status;
  }
  // Once opened, the result is 200 however the stream ended, whether by cancel, idle limit,
  // dropped connection or normal close.
  return 200;
}

}  // namespace quorel::cloud
