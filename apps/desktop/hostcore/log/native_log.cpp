#include "apps/desktop/hostcore/log/native_log.hpp"

#include "apps/desktop/hostcore/app_paths.hpp"
#include "apps/desktop/hostcore/files/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>
#include "core/base/json.hpp"

namespace quorel::host {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

int64_t nowMs() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : ms;
}

namespace {

// --- UTF-8 helpers -------------------------------------------------------------------

// Decodes one code point at text[i]; advances i. Invalid bytes decode as U+FFFD, one byte each.
char32_t decodeAt(std::string_view text, size_t& i) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  auto cont = [&](size_t k) {
    return i + k < text.size() && (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
  };
  if (c < 0x80) {
    i += 1;
    return c;
  }
  if ((c & 0xE0) == 0xC0 && c >= 0xC2 && cont(1)) {
    char32_t cp = ((c & 0x1F) << 6) | (text[i + 1] & 0x3F);
    i += 2;
    return cp;
  }
  if ((c & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    char32_t cp = ((c & 0x0F) << 12) | ((text[i + 1] & 0x3F) << 6) | (text[i + 2] & 0x3F);
    if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) {
      i += 3;
      return cp;
    }
  }
  if ((c & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
    char32_t cp = ((c & 0x07) << 18) | ((text[i + 1] & 0x3F) << 12) | ((text[i + 2] & 0x3F) << 6) |
                  (text[i + 3] & 0x3F);
    if (cp >= 0x10000 && cp <= 0x10FFFF) {
      i += 4;
      return cp;
    }
  }
  i += 1;
  return 0xFFFD;
}

void encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Unicode White_Space.
bool isWhite(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool isControl(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool startsWithCi(std::string_view word, std::string_view prefix) {
  if (word.size() < prefix.size()) return false;
  return lowerAscii(word.substr(0, prefix.size())) == prefix;
}

std::vector<std::string> splitWords(std::string_view text) {
  std::vector<std::string> words;
  std::string cur;
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    char32_t cp = decodeAt(text, i);
    if (isWhite(cp)) {
      if (!cur.empty()) words.push_back(std::move(cur));
      cur.clear();
    } else if (cp == 0xFFFD && i - start == 1) {
      encode(cp, cur);
    } else {
      cur.append(text.substr(start, i - start));
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

// --- Redaction ----------------------------------------------------------------------

constexpr std::array<std::string_view, 29> kSecretPrefixes = {
    "authorization:", "authorization=", "code=", "state=", "verifier=", "token=", "password=",
    "secret=", "desktopverifier=", "desktop_verifier=", "desktop-verifier=", "refreshtoken=",
    "refresh_token=", "refresh-token=", "accesstoken=", "access_token=", "access-token=", "idtoken=",
    "id_token=", "id-token=", "providertoken=", "provider_token=", "provider-token=",
    "sessionsecret=", "session_secret=", "session-secret=", "quorelsession=", "quorel_session=",
    "quorel-session="};

// Key names (lower case, without "_" and "-") whose values are secret wherever they
// appear: as key=value words and as JSON members.
bool isSecretKey(std::string_view key) {
  std::string k;
  for (char c : key) {
    if (c == '_' || c == '-') continue;
    k += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  static constexpr std::array<std::string_view, 17> keys = {
      "authorization", "code",         "state",         "verifier",      "token",    "password",
      "secret",        "desktopverifier", "refreshtoken", "accesstoken", "idtoken",  "providertoken",
      "sessionsecret", "quorelsession", "apikey",        "clientsecret",  "passphrase"};
  return std::find(keys.begin(), keys.end(), k) != keys.end();
}

bool looksLikeJwt(std::string_view w) {
  if (w.size() < 80) return false;
  int dots = 0;
  for (char c : w) {
    if (c == '.') {
      ++dots;
    } else if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '_')) {
      return false;
    }
  }
  return dots == 2;
}

// Replaces the values of secret members in JSON-looking text ("token":"…") before the
// text is split into words, since a member may span several words.
std::string redactJsonMembers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  auto skipSpace = [&](size_t j) {
    while (j < text.size() && (text[j] == ' ' || text[j] == '\t' || text[j] == '\n' || text[j] == '\r')) ++j;
    return j;
  };
  auto stringEnd = [&](size_t open) -> size_t {  // index of the closing quote, or npos
    for (size_t j = open + 1; j < text.size(); ++j) {
      if (text[j] == '\\') {
        ++j;
      } else if (text[j] == '"') {
        return j;
      }
    }
    return std::string_view::npos;
  };
  while (i < text.size()) {
    if (text[i] != '"') {
      out += text[i++];
      continue;
    }
    size_t close = stringEnd(i);
    if (close == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    std::string_view key = text.substr(i + 1, close - i - 1);
    out.append(text.substr(i, close - i + 1));
    i = close + 1;
    size_t colon = skipSpace(i);
    if (colon >= text.size() || text[colon] != ':' || !isSecretKey(key)) continue;
    size_t value = skipSpace(colon + 1);
    out.append(text.substr(i, value - i));
    if (value < text.size() && text[value] == '"') {
      size_t vend = stringEnd(value);
      out += "\"[redacted]\"";
      i = vend == std::string_view::npos ? text.size() : vend + 1;
    } else {
      size_t vend = value;
      while (vend < text.size() && text[vend] != ',' && text[vend] != '}' && text[vend] != ']' &&
             text[vend] != ' ')
        ++vend;
      if (vend > value) out += "\"[redacted]\"";
      i = vend;
    }
  }
  return out;
}

// A URL word: user info and anything after "?" or "#" are secrets.
std::optional<std::string> redactUrl(const std::string& w) {
  size_t scheme = w.find("://");
  if (scheme == std::string::npos || scheme == 0) return std::nullopt;
  for (size_t k = 0; k < scheme; ++k) {
    char c = w[k];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
          c == '.'))
      return std::nullopt;
  }
  std::string out = w;
  size_t authStart = scheme + 3;
  size_t authEnd = out.find_first_of("/?#", authStart);
  if (authEnd == std::string::npos) authEnd = out.size();
  size_t at = out.rfind('@', authEnd - 1);
  bool changed = false;
  if (at != std::string::npos && at >= authStart && authEnd > authStart) {
    out = out.substr(0, authStart) + "[redacted]" + out.substr(at);
    changed = true;
  }
  size_t q = out.find_first_of("?#");
  if (q != std::string::npos) {
    out = out.substr(0, q + 1) + "[redacted]";
    changed = true;
  }
  if (!changed) return std::nullopt;
  return out;
}

std::string redactWord(const std::string& w) {
  for (auto p : kSecretPrefixes)
    if (startsWithCi(w, p)) return "[redacted]";
  // Any other key=value word whose key names a secret (apiKey=, client_secret=, ...).
  if (size_t eq = w.find('='); eq != std::string::npos && eq > 0 && isSecretKey(w.substr(0, eq)))
    return "[redacted]";
  if (startsWithCi(w, "http://") || startsWithCi(w, "https://") || w.find("://") != std::string::npos) {
    if (auto u = redactUrl(w)) return *u;
  }
  if (looksLikeJwt(w)) return "[jwt-redacted]";
  return w;
}

// Words after which the next word is the secret itself ("Authorization: Bearer x").
bool hidesNextWord(const std::string& w) {
  std::string l = lowerAscii(w);
  return l == "bearer" || l == "basic" || l == "authorization:" || l == "authorization=" ||
         (l.size() > 1 && (l.back() == ':' || l.back() == '=') && isSecretKey(l.substr(0, l.size() - 1))) ||
         (l.size() > 3 && l.front() == '"' && l.ends_with("\":") && isSecretKey(l.substr(1, l.size() - 3)));
}

}  // namespace

std::string redactText(std::string_view text) {
  std::vector<std::string> words = splitWords(redactJsonMembers(text));
  std::string out;
  bool hideNext = false;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    std::string r = hideNext ? std::string("[redacted]") : redactWord(w);
    hideNext = hidesNextWord(w);
    out += r;
  }
  return out;
}

std::string normalizeLevel(std::string_view level) {
  std::string l = lowerAscii(cleanText(level, SIZE_MAX));
  if (l == "warn" || l == "warning") return "warn";
  if (l == "error") return "error";
  return "info";
}

std::string normalizeArea(std::string_view area) {
  // Trim Unicode white space at both ends first.
  std::vector<char32_t> cps;
  for (size_t i = 0; i < area.size();) cps.push_back(decodeAt(area, i));
  size_t b = 0, e = cps.size();
  while (b < e && isWhite(cps[b])) ++b;
  while (e > b && isWhite(cps[e - 1])) --e;
  std::string out;
  size_t kept = 0;
  for (size_t k = b; k < e && kept < 48; ++k) {
    char32_t c = cps[k];
    if (c < 0x80 && std::isalpha(static_cast<int>(c))) {
      out += static_cast<char>(std::tolower(static_cast<int>(c)));
    } else if ((c >= '0' && c <= '9') || c == '-' || c == ':' || c == '_') {
      out += static_cast<char>(c);
    } else if (isWhite(c)) {
      out += '-';
    } else {
      continue;
    }
    ++kept;
  }
  size_t s = out.find_first_not_of('-');
  if (s == std::string::npos) return "web-runtime";
  size_t t = out.find_last_not_of('-');
  return out.substr(s, t - s + 1);
}

std::string cleanText(std::string_view text, size_t limit) {
  std::vector<char32_t> cps;
  bool pendingSpace = false;
  for (size_t i = 0; i < text.size();) {
    char32_t c = decodeAt(text, i);
    if (isControl(c) || isWhite(c)) {
      pendingSpace = !cps.empty();
      continue;
    }
    if (pendingSpace) cps.push_back(' ');
    pendingSpace = false;
    cps.push_back(c);
  }
  std::string out;
  if (cps.size() > limit) {
    for (size_t k = 0; k < limit - 3; ++k) encode(cps[k], out);
    out += "...";
  } else {
    for (char32_t c : cps) encode(c, out);
  }
  return out;
}

// --- File --------------------------------------------------------------------------

namespace {

std::string readAll(int fd) {
  std::string data;
  char buf[65536];
  off_t off = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
    off += n;
  }
  return data;
}

std::vector<std::string_view> lines(std::string_view data) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < data.size()) {
    size_t nl = data.find('\n', start);
    if (nl == std::string_view::npos) nl = data.size();
    out.push_back(data.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

std::vector<NativeLogEntry> newestParsable(std::string_view data, size_t keep) {
  std::vector<NativeLogEntry> entries;
  for (auto line : lines(data))
    if (auto e = NativeLog::parseLine(line)) entries.push_back(std::move(*e));
  if (entries.size() > keep) entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(keep));
  return entries;
}

// Rewrites the file in place under the lock already held on fd.
void rewriteNewest(int fd, std::string_view data) {
  std::string out;
  for (const auto& e : newestParsable(data, NativeLog::kKeepEntries)) {
    out += NativeLog::serialize(e);
    out += '\n';
  }
  if (::ftruncate(fd, 0) != 0) return;
  // O_APPEND writes go to the (new) end, so the rewrite lands at offset 0.
  writeFully(fd, out);
}

}  // namespace

NativeLog::NativeLog(std::optional<fs::path> dataDir) {
  if (dataDir) path_ = *dataDir / "diagnostics" / "desktop-runtime.jsonl";
}

Json NativeLog::toJson(const NativeLogEntry& e) {
  Json j;
  j["tsMs"] = e.tsMs;
  j["level"] = e.level;
  j["area"] = e.area;
  j["message"] = e.message;
  j["detail"] = e.detail ? Json(*e.detail) : Json(nullptr);
  return j;
}

std::string NativeLog::serialize(const NativeLogEntry& e) {
  return toJson(e).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<NativeLogEntry> NativeLog::parseLine(std::string_view line) {
  Json j = parseJsonOrDiscarded(line);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto ts = j.find("tsMs");
  auto level = j.find("level");
  auto area = j.find("area");
  auto message = j.find("message");
  if (ts == j.end() || !ts->is_number_integer() || level == j.end() || !level->is_string() || area == j.end() ||
      !area->is_string() || message == j.end() || !message->is_string())
    return std::nullopt;
  NativeLogEntry e;
  e.tsMs = ts->get<int64_t>();
  e.level = level->get<std::string>();
  e.area = area->get<std::string>();
  e.message = message->get<std::string>();
  if (auto d = j.find("detail"); d != j.end()) {
    if (d->is_string()) {
      e.detail = d->get<std::string>();
    } else if (!d->is_null()) {
      return std::nullopt;
    }
  }
  return e;
}

void NativeLog::appendEntry(const NativeLogEntry& entry) const {
  if (!path_) return;
  try {
    std::error_code ec;
    fs::create_directories(path_->parent_path(), ec);
    FileLock f(*path_, O_RDWR | O_APPEND | O_CREAT, LOCK_EX);
    if (!f) return;
    if (!writeFully(f.fd(), serialize(entry) + "\n")) return;
    std::string data = readAll(f.fd());
    if (static_cast<size_t>(std::count(data.begin(), data.end(), '\n')) > kTrimAboveLines) rewriteNewest(f.fd(), data);
  } catch (...) {
  }
}

void NativeLog::append(std::string_view level, std::string_view area, std::string_view message,
                       std::optional<std::string_view> detail) const {
  if (!path_) return;
  try {
    NativeLogEntry e;
    e.tsMs = nowMs();
    e.level = std::string(level);
    e.area = std::string(area);
    e.message = redactText(message);
    if (detail) e.detail = redactText(*detail);
    appendEntry(e);
  } catch (...) {
  }
}

void NativeLog::appendFromPage(std::string_view level, std::string_view area, std::string_view message,
                               std::optional<std::string_view> detail) const {
  if (!path_) return;
  try {
    NativeLogEntry e;
    e.tsMs = nowMs();
    e.level = normalizeLevel(level);
    e.area = normalizeArea(area);
    e.message = cleanText(redactText(message), 240);
    if (e.message.empty()) return;
    if (detail) {
      std::string d = cleanText(redactText(*detail), 2000);
      if (!d.empty()) e.detail = std::move(d);
    }
    appendEntry(e);
  } catch (...) {
  }
}

void NativeLog::compact() const {
  if (!path_) return;
  try {
    FileLock f(*path_, O_RDWR | O_APPEND, LOCK_EX);
    if (!f) return;
    rewriteNewest(f.fd(), readAll(f.fd()));
  } catch (...) {
  }
}

std::vector<NativeLogEntry> NativeLog::read() const {
  if (!path_) return {};
  try {
    // A shared lock so a trim in progress is never read half-done.
    FileLock f(*path_, O_RDONLY, LOCK_SH);
    if (!f) return {};
    return newestParsable(readAll(f.fd()), kKeepEntries);
  } catch (...) {
    return {};
  }
}

}  // namespace quorel::host
