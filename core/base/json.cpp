/*
 * Turns JSON text into an ordered value by feeding the library's event parser into a handler that
 * limits nesting and converts large integers. If the error mentions a surrogate, the text is
 * rewritten and parsed once more. Both entry points share this path and differ only in how failure
 * is reported: an exception or a discarded value.
 */
#include "core/base/json.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/base/error.hpp"

namespace quorel {

namespace {

constexpr std::int64_t kMaxExact = 9007199254740992LL;  // 2^53

// The library's own tree builder, with the depth counted and numbers held as JavaScript
// would hold them.
class Builder {
 public:
  // The tree is built directly in root, which must outlive the builder. Passing false turns off
  // exceptions in the library's builder; syntax errors arrive at parse_error below.
  explicit Builder(Json& root) : dom_(root, false) {}
  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(std::int64_t v) {
    // 2^53 itself stays an integer; 2^53 + 1 becomes the double 9007199254740992.
    if (v > kMaxExact || v < -kMaxExact) return dom_.number_float(static_cast<double>(v), {});
    return dom_.number_integer(v);
  }
  bool number_unsigned(std::uint64_t v) {
    if (v > static_cast<std::uint64_t>(kMaxExact)) return dom_.number_float(static_cast<double>(v), {});
    // Stored as signed, so 5 and -5 end up with the same number type.
    return dom_.number_integer(static_cast<std::int64_t>(v));
  }
  bool number_float(double v, const std::string& s) { return dom_.number_float(v, s); }
  bool string(std::string& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  // enter() runs first, so the container past the limit is never created; returning false makes
  // the parser stop.
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool key(std::string& k) { return dom_.key(k); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class E>
  bool parse_error(std::size_t, const std::string&, const E& ex) {
    error_ = ex.what();
    return false;
  }
  bool tooDeep() const { return tooDeep_; }
  const std::string& error() const { return error_; }

 private:
  bool enter() {
    // Level kMaxJsonDepth is still accepted and the next one refused. The flag lets parseOnce tell
    // this stop from a syntax error.
    if (++depth_ > kMaxJsonDepth) {
      tooDeep_ = true;
      return false;
    }
    return true;
  }
  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  int depth_ = 0;
  bool tooDeep_ = false;
  std::string error_;
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape starting at i, if that is what is there.
std::optional<unsigned> escapeAt(std::string_view s, size_t i) {
  // The length test comes first, so i may lie past the end, as it can when the caller looks for a
  // second escape.
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return std::nullopt;
  unsigned v = 0;
  for (size_t k = 2; k < 6; ++k) {
    const int h = hexValue(s[i + k]);
    if (h < 0) return std::nullopt;
    v = v * 16 + static_cast<unsigned>(h);
  }
  return v;
}

// Rewrites escapes of unpaired surrogates as "\ufffd"; nullopt when there are none.
std::optional<std::string> replaceLoneSurrogates(std::string_view s) {
  std::string out;
  bool changed = false;
  size_t copied = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') continue;
    const auto unit = escapeAt(s, i);
    if (!unit) {
      ++i;  // "\\", "\"" and the like: the next character is not an escape start
      continue;
    }
    if (*unit >= 0xD800 && *unit <= 0xDBFF) {
      // A high surrogate is kept only when a low one follows directly. The pair is 12 characters
      // long, so i moves by 11 and the loop adds one.
      const auto low = escapeAt(s, i + 6);
      if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
        i += 11;
        continue;
      }
    } else if (*unit < 0xDC00 || *unit > 0xDFFF) {
      i += 5;
      continue;
    }
    out.append(s.substr(copied, i - copied));
    out += "\\ufffd";
    copied = i + 6;
    i += 5;
    changed = true;
  }
  if (!changed) return std::nullopt;
  out.append(s.substr(copied));
  return out;
}

struct Outcome {
  Json value;
  std::string error;  // empty on success
};

Outcome parseOnce(std::string_view text) {
  Outcome o;
  Builder b(o.value);
  // The final true demands that the input ends after the value, so trailing text is an error.
  const bool ok = Json::sax_parse(text, &b, nlohmann::json::input_format_t::json, true);
  if (ok) return o;
  // Replaces the partly built tree, so a failed parse cannot pass for a value.
  o.value = Json(Json::value_t::discarded);
  o.error = b.tooDeep() ? "JSON is nested more than " + std::to_string(kMaxJsonDepth) + " levels deep"
                        : "invalid JSON: " + (b.error().empty() ? std::string("parse error") : b.error());
  return o;
}

Outcome parse(std::string_view text) {
  Outcome o = parseOnce(text);
  // Surrogate trouble is rare; only text that failed is scanned for it.
  if (!o.error.empty() && o.error.find("surrogate") != std::string::npos)
    if (auto fixed = replaceLoneSurrogates(text)) return parseOnce(*fixed);
  // Reached with the first outcome, including its error when no lone surrogate was found to
  // replace.
  return o;
}

}  // namespace

Json parseJson(std::string_view text) {
  Outcome o = parse(text);
  if (!o.error.empty()) throw EngineError(o.error, "INVALID_JSON");
  // A member of a local is not moved implicitly; without std::move the whole tree would be copied.
  return std::move(o.value);
}

Json parseJsonOrDiscarded(std::string_view text) { return std::move(parse(text).value); }

}  // namespace quorel
