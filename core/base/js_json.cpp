/*
 * Prints JSON values and numbers as JavaScript would. A recursive writer walks the value and
 * appends to one output string, sending strings through the shared quoting routine and doubles
 * through the number formatter. String conversion differs from stringifying in leaving strings
 * unquoted and joining array elements with commas.
 */
#include "core/base/js_json.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>

namespace quorel {

std::string jsNumberToString(double v) {
  if (std::isnan(v)) return "NaN";
  // Negative zero also compares equal to 0, so its sign is dropped here.
  if (v == 0) return "0";
  if (std::isinf(v)) return v < 0 ? "-Infinity" : "Infinity";
  std::string out;
  if (v < 0) {
    out.push_back('-');
    v = -v;
  }
  // Shortest round-trip digits and decimal exponent.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const auto ePos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, ePos))
    if (c != '.') digits.push_back(c);
  const int e = std::stoi(std::string(sci.substr(ePos + 1)));
  const int k = static_cast<int>(digits.size());
  // n is where the decimal point falls, counted from the start of the digits. 123.45 is printed as
  // "1.2345e+02", giving digits "12345", k = 5, e = 2 and n = 3, hence "123.45".
  const int n = e + 1;
  // Whole numbers are padded with zeros up to 21 digits: 1e20 has k = 1 and n = 21, so 20 zeros
  // follow the "1". 1e21 has n = 22 and takes the exponent form.
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out += digits.substr(0, static_cast<size_t>(n));
    out.push_back('.');
    out += digits.substr(static_cast<size_t>(n));
  } else if (-6 < n && n <= 0) {
    // 0.00001 has e = -5 and n = -4, so four zeros go before the "1". The smallest exponent
    // written this way is that of 0.000001; 1e-7 has n = -6 and falls to the last branch.
    out += "0.";
    out.append(static_cast<size_t>(-n), '0');
    out += digits;
  } else {
    // 1.5e-7 has digits "15" and n = -6, giving "1.5e-7"; unlike to_chars, the exponent is not
    // padded to two digits.
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out.push_back(n - 1 >= 0 ? '+' : '-');
    out += std::to_string(std::abs(n - 1));
  }
  return out;
}

namespace {

void quote(std::string_view s, std::string& out) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size(); ++i) {
    // Runs of printable ASCII other than the two escaped ones go across in one append:
    // most text is nothing else.
    size_t run = i;
    while (run < s.size()) {
      const auto r = static_cast<unsigned char>(s[run]);
      if (r < 0x20 || r >= 0x80 || r == '"' || r == '\\') break;
      ++run;
    }
    if (run > i) {
      out.append(s.data() + i, run - i);
      // The loop's own ++i then lands on the first byte after the run.
      i = run - 1;
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    // Pass well-formed UTF-8 sequences through; a malformed byte becomes U+FFFD, which is
    // what the text would have become on its way into a JavaScript string.
    int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    // A length of 0 marks a stray continuation byte or 0xC0/0xC1, which could only begin an
    // overlong form. The size test comes before the continuation bytes are read, so a sequence cut
    // short at the end is not read past.
    bool ok = len > 0 && c <= 0xF4 && i + len <= s.size();
    for (int k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && len == 3) {
      const auto c1 = static_cast<unsigned char>(s[i + 1]);
      // 0xE0 followed by less than 0xA0 is overlong, and 0xED followed by 0xA0 or more encodes a
      // surrogate.
      if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0)) ok = false;
    }
    if (ok && len == 4) {
      const auto c1 = static_cast<unsigned char>(s[i + 1]);
      // 0xF0 followed by less than 0x90 is overlong, and 0xF4 followed by 0x90 or more lies beyond
      // U+10FFFF.
      if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90)) ok = false;
    }
    if (ok) {
      out.append(s.substr(i, static_cast<size_t>(len)));
      i += static_cast<size_t>(len) - 1;
    } else {
      // Only one byte is consumed, so the next is judged afresh: the cut sequence E2 82 gives two
      // replacement characters.
      out += "\xEF\xBF\xBD";
    }
  }
  out.push_back('"');
}

template <class J>
void write(const J& v, int indent, int depth, std::string& out) {
  using T = nlohmann::detail::value_t;
  switch (v.type()) {
    case T::null:
    // Kinds with no JSON text of their own are written as null, so an array keeps its element
    // positions.
    case T::discarded:
    case T::binary:
      out += "null";
      return;
    case T::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case T::number_integer: {
      // 2^53 + 1 is stored exactly in 64 bits but prints as 9007199254740992, the nearest double.
      const auto i = v.template get<std::int64_t>();
      // Beyond 2^53 JavaScript holds the nearest double and prints that.
      if (i > 9007199254740992LL || i < -9007199254740992LL)
        out += jsNumberToString(static_cast<double>(i));
      else
        out += std::to_string(i);
      return;
    }
    case T::number_unsigned: {
      const auto u = v.template get<std::uint64_t>();
      if (u > 9007199254740992ULL)
        out += jsNumberToString(static_cast<double>(u));
      else
        out += std::to_string(u);
      return;
    }
    case T::number_float: {
      const double d = v.template get<double>();
      out += std::isfinite(d) ? jsNumberToString(d) : "null";
      return;
    }
    case T::string:
      quote(v.template get_ref<const typename J::string_t&>(), out);
      return;
    case T::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        if (indent > 0) {
          out.push_back('\n');
          out.append(static_cast<size_t>(indent * (depth + 1)), ' ');
        }
        write(e, indent, depth + 1, out);
      }
      if (indent > 0) {
        out.push_back('\n');
        out.append(static_cast<size_t>(indent * depth), ' ');
      }
      out.push_back(']');
      return;
    }
    case T::object: {
      bool any = false;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (it.value().is_discarded()) continue;  // like undefined members
        // The brace is opened by the first member kept, so an object whose members are all
        // discarded still prints as "{}", without inner line breaks.
        out.push_back(any ? ',' : '{');
        any = true;
        if (indent > 0) {
          out.push_back('\n');
          out.append(static_cast<size_t>(indent * (depth + 1)), ' ');
        }
        quote(it.key(), out);
        out += indent > 0 ? ": " : ":";
        write(it.value(), indent, depth + 1, out);
      }
      if (!any) {
        out += "{}";
        return;
      }
      if (indent > 0) {
        out.push_back('\n');
        out.append(static_cast<size_t>(indent * depth), ' ');
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

std::string jsStringify(const nlohmann::ordered_json& value, int indent) {
  std::string out;
  // Indentation is clamped to 0..10, the limit JSON.stringify applies.
  write(value, indent < 0 ? 0 : (indent > 10 ? 10 : indent), 0, out);
  return out;
}

std::string jsString(const nlohmann::ordered_json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "null";
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  // Floats are handled before the general number case because jsStringify would turn NaN and
  // infinities into "null".
  if (v.is_number_float()) return jsNumberToString(v.get<double>());
  if (v.is_number()) return jsStringify(v);
  if (v.is_array()) {
    std::string out;
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(',');
      first = false;
      // Null elements leave an empty slot and nested arrays flatten: [1,null,[2,3]] becomes
      // "1,,2,3".
      if (!e.is_null()) out += jsString(e);
    }
    return out;
  }
  return "[object Object]";
}

std::string jsQuote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  quote(text, out);
  return out;
}

void appendJsQuoted(std::string& out, std::string_view text) { quote(text, out); }

}  // namespace quorel
