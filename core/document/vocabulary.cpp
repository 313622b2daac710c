/*
 * Checks document trees against a JSON vocabulary and repairs them in place, and decides from text
 * alone whether that check would leave a body as it is. index() parses the vocabulary once, and
 * the lookups return pointers into that one tree. normalizeDocument hands the root to Walker,
 * which repairs a node before its children and records a finding for what it changes or reports.
 * isStoredForm runs StoredFormScanner over the text and borrows Walker's attribute repairs on
 * small parsed pieces. The two must agree, so a new repair in Walker needs a matching refusal in
 * the scanner.
 */
#include "core/document/vocabulary.hpp"

#include <cctype>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <set>
#include <unordered_map>

#include "core/base/js_json.hpp"
#include "core/base/json.hpp"
#include "core/base/utf16.hpp"

namespace quorel::document {

namespace {

// The maps hold pointers to elements of root, so root must not change once they are filled. Moving
// an Index keeps them valid because the elements stay in their heap storage; the pointers in a
// copy would still lead into the source's tree.
struct Index {
  Json root;
  std::unordered_map<std::string, const Json*> nodes, marks;
  std::set<std::string> groupBlock, groupInline;
  // The node and mark types whose attributes the check may change.
  std::vector<std::string> repairedNodeAttrs, repairedMarkAttrs;
};

bool repairsAttrs(const Json& spec) {
  if (!spec.contains("attrs")) return false;
  for (const auto& [name, a] : spec["attrs"].items())
    if (a.contains("repair")) return true;
  return false;
}

// Built on the first call and kept for the life of the program, so spec pointers taken from it
// stay valid. The language makes this initialization thread-safe, and afterwards the index is only
// read.
const Index& index() {
  static const Index idx = [] {
    Index i;
    i.root = parseJson(vocabularyJsonText());
    for (const auto& n : i.root["nodes"]) {
      const std::string name = n["name"];
      i.nodes[name] = &n;
      const std::string group = n.value("group", "");
      // The group must equal the whole string. An entry in neither group is admitted only where an
      // expression names it.
      if (group == "block") i.groupBlock.insert(name);
      if (group == "inline") i.groupInline.insert(name);
      // These two types have repairs of their own, repairQuery and repairRoute, so they belong
      // here even if their specs carry no repair rule. The scanner accepts the attributes of a
      // type that is not listed without examining their values.
      if (repairsAttrs(n) || name == "embeddedQuery" || name == "routeBlock") i.repairedNodeAttrs.push_back(name);
    }
    for (const auto& m : i.root["marks"]) {
      i.marks[m["name"].get<std::string>()] = &m;
      if (repairsAttrs(m)) i.repairedMarkAttrs.push_back(m["name"]);
    }
    return i;
  }();
  return idx;
}

// walk and marks read "type" as a string without a further check, so an entry has to pass here
// first.
bool isNode(const Json& v) { return v.is_object() && v.contains("type") && v["type"].is_string(); }

// The child types a content expression admits: names and groups, whatever the counts.
std::set<std::string> admitted(const std::string& expr) {
  std::set<std::string> out;
  std::string word;
  // Ends the current word. A group name stands for its members, so "paragraph | block" gives
  // paragraph and the whole block group; an empty word, as between two separators, adds nothing.
  auto flush = [&] {
    if (word == "block") {
      out.insert(index().groupBlock.begin(), index().groupBlock.end());
    } else if (word == "inline") {
      out.insert(index().groupInline.begin(), index().groupInline.end());
    } else if (!word.empty()) {
      out.insert(word);
    }
    word.clear();
  };
  // Counts in braces are skipped, or "column{2,4}" would admit types named "2" and "4" beside
  // "column".
  bool inBraces = false;
  for (char c : expr) {
    if (c == '{') inBraces = true;
    if (inBraces) {
      if (c == '}') inBraces = false;
      continue;
    }
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
      word += c;
    } else {
      flush();
    }
  }
  // A word that runs to the end of the expression has no separator after it to flush it.
  flush();
  return out;
}

// Expands the expressions of the whole vocabulary on the first call. The spec must have "content":
// at() throws for a name that is not in the cache, which is why walk tests for the key first.
const std::set<std::string>& admittedFor(const Json& spec) {
  static std::unordered_map<std::string, std::set<std::string>> cache = [] {
    std::unordered_map<std::string, std::set<std::string>> c;
    for (const auto& n : index().root["nodes"])
      if (n.contains("content")) c[n["name"].get<std::string>()] = admitted(n["content"].get<std::string>());
    return c;
  }();
  return cache.at(spec["name"].get<std::string>());
}

// Collects findings while it edits the tree. A change to the tree comes with a repaired finding
// and a report leaves the tree alone; attrsWouldChange relies on this, since it reads the findings
// instead of comparing trees.
struct Walker {
  std::vector<Finding> findings;

  void repaired(const std::string& path, std::string what) { findings.push_back({path, std::move(what), true}); }
  void reported(const std::string& path, std::string what) { findings.push_back({path, std::move(what), false}); }

  // Brings the attributes the vocabulary bounds back into bounds; absent ones stay absent
  // (a reader takes the default) and unknown ones stay as they are.
  void repairAttrs(Json& attrs, const Json& spec, const std::string& path) {
    if (!spec.contains("attrs")) return;
    for (const auto& [name, a] : spec["attrs"].items()) {
      if (!attrs.contains(name) || !a.contains("repair")) continue;
      Json& v = attrs[name];
      const std::string rule = a["repair"];
      // Numbers within the bounds are kept as they are, fractions included. With min 1 and max
      // 200, 500 becomes 200, 0 becomes 1 and 25 stays.
      if (rule == "clamp") {
        if (!v.is_number()) {
          repaired(path, name + " is not a number: " + a["default"].dump());
          v = a["default"];
          continue;
        }
        const double x = v.get<double>(), lo = a["min"].get<double>(), hi = a["max"].get<double>();
        if (x < lo || x > hi) {
          repaired(path, name + " clamped to " + std::string(x < lo ? "min" : "max"));
          v = x < lo ? a["min"] : a["max"];
        }
      } else if (rule == "default") {
        bool allowed = false;
        // Compared as JSON values, type included, so the text "1" does not match the number 1.
        for (const auto& ok : a["values"]) allowed = allowed || ok == v;
        if (!allowed) {
          repaired(path, name + " " + v.dump() + " is not one of the allowed values");
          v = a["default"];
        }
      } else if (rule == "tag") {
        std::string tag = v.is_string() ? v.get<std::string>() : std::string();
        if (!tag.empty() && tag.front() == '#') tag.erase(0, 1);
        tag = lowerCase(tag);
        // Comparing with the original JSON value covers two cases: "#Idea-2" differs from
        // "idea-2", and a value that is not a string differs from the empty text it was read as.
        if (Json(tag) != v) {
          repaired(path, name + " written in lower case without '#'");
          v = tag;
        }
      }
    }
  }

  // A list of texts without empty entries and repeats, first occurrence kept.
  void distinctTexts(Json& list, const std::string& path, const std::string& what) {
    if (!list.is_array()) return;
    Json out = Json::array();
    std::set<std::string> seen;
    // The order of the tests matters: only a non-empty string reaches insert, whose second is
    // false for a repeat. Entries that are not strings are dropped too.
    for (const auto& v : list)
      if (v.is_string() && !v.get<std::string>().empty() && seen.insert(v.get<std::string>()).second) out.push_back(v);
    // Entries are left out but never altered or moved, so equal sizes mean equal lists.
    // ["page","","page","note"] shrinks from 4 to 2 and is replaced.
    if (out.size() != list.size()) {
      repaired(path, what + ": empty or repeated entries dropped");
      list = std::move(out);
    }
  }

  void repairQuery(Json& attrs, const std::string& path) {
    if (!attrs.contains("query") || !attrs["query"].is_object()) return;
    Json& q = attrs["query"];
    if (q.contains("typeFilters")) distinctTexts(q["typeFilters"], path, "query.typeFilters");
    if (q.contains("tagFilters")) distinctTexts(q["tagFilters"], path, "query.tagFilters");
  }

  // Rebuilds the stop list from edited copies. A route or stop list of another shape is left alone
  // without a finding, and a stop without a status does not get one.
  void repairRoute(Json& attrs, const std::string& path) {
    if (!attrs.contains("route") || !attrs["route"].is_object()) return;
    Json& route = attrs["route"];
    if (!route.contains("stops") || !route["stops"].is_array()) return;
    Json stops = Json::array();
    for (auto stop : route["stops"]) {
      const bool hasSite = stop.is_object() && stop.contains("siteId") && stop["siteId"].is_string() &&
                           !stop["siteId"].get<std::string>().empty();
      if (!hasSite) {
        repaired(path, "route stop without a site dropped");
        continue;
      }
      if (stop.contains("status")) {
        const Json& s = stop["status"];
        if (s != "planned" && s != "visited" && s != "skipped") {
          // The finding is written before the assignment because s refers to the value about to be
          // replaced.
          repaired(path, "route stop status " + s.dump() + " read as planned");
          stop["status"] = "planned";
        }
      }
      if (stop.contains("taskIds")) distinctTexts(stop["taskIds"], path, "route stop taskIds");
      stops.push_back(std::move(stop));
    }
    route["stops"] = std::move(stops);
  }

  // A list that loses its entries stays as an empty list; only a value that is not a list removes
  // the key. A mark of an unknown type has no spec, so the contents of its attributes pass
  // unexamined.
  void marks(Json& node, const std::string& path, bool marksAllowed) {
    if (!node.contains("marks")) return;
    if (!node["marks"].is_array()) {
      repaired(path, "marks is not a list");
      node.erase("marks");
      return;
    }
    Json kept = Json::array();
    for (auto& m : node["marks"]) {
      if (!isNode(m)) {
        repaired(path, "mark without a type dropped");
        continue;
      }
      if (m.contains("attrs") && !m["attrs"].is_object()) {
        repaired(path, "mark attrs is not an object");
        m.erase("attrs");
      }
      if (const Json* spec = markSpec(m["type"].get<std::string>()); spec && m.contains("attrs"))
        repairAttrs(m["attrs"], *spec, path + "/marks/" + m["type"].get<std::string>());
      if (!marksAllowed) reported(path, "mark " + m["type"].get<std::string>() + " where no marks are allowed");
      // Moved last, since the lines above still read m.
      kept.push_back(std::move(m));
    }
    node["marks"] = std::move(kept);
  }

  // The node must satisfy isNode: normalizeDocument checks the root and the loop below checks the
  // entries. marksAllowed is the parent's rule, handed down because a node's own spec says only
  // what its children may carry.
  void walk(Json& node, const std::string& path, bool marksAllowed) {
    const std::string type = node["type"];
    const Json* spec = nodeSpec(type);
    if (node.contains("attrs") && !node["attrs"].is_object()) {
      repaired(path, "attrs is not an object");
      node.erase("attrs");
    }
    if (spec && node.contains("attrs")) {
      repairAttrs(node["attrs"], *spec, path);
      if (type == "embeddedQuery") repairQuery(node["attrs"], path);
      if (type == "routeBlock") repairRoute(node["attrs"], path);
    }
    marks(node, path, marksAllowed);
    if (!node.contains("content")) return;
    if (!node["content"].is_array()) {
      repaired(path, "content is not a list");
      node.erase("content");
      return;
    }
    // Only an explicit empty "marks" forbids marks in the children; an unknown type or a spec
    // without the key allows them.
    const bool childMarks = !(spec && spec->contains("marks") && (*spec)["marks"] == "");
    const std::set<std::string>* allowed = spec && spec->contains("content") ? &admittedFor(*spec) : nullptr;
    if (spec && !spec->contains("content") && type != "text" && !node["content"].empty())
      reported(path, type + " holds content it cannot have");
    Json kept = Json::array();
    size_t i = 0;
    for (auto& child : node["content"]) {
      // i counts the entries as they came, dropped ones included, so paths refer to the input. In
      // [3,{"type":"horizontalRule"}] the second entry is content/1, though it ends up first.
      const std::string at = (path.empty() ? "" : path + "/") + "content/" + std::to_string(i++);
      if (!isNode(child)) {
        repaired(at, "entry without a type dropped");
        continue;
      }
      const std::string childType = child["type"];
      if (childType == "text" &&
          (!child.contains("text") || !child["text"].is_string() || child["text"].get<std::string>().empty())) {
        repaired(at, "text node without text dropped");
        continue;
      }
      // A child type without a spec is not reported, because the vocabulary cannot say whether it
      // belongs here.
      if (allowed && nodeSpec(childType) && !allowed->count(childType))
        reported(at, childType + " is not allowed in " + type);
      walk(child, at, childMarks);
      kept.push_back(std::move(child));
    }
    node["content"] = std::move(kept);
  }
};


// Whether the check would change these attributes (the text of an attrs object); they are
// few (heading levels, queries, routes, hashtag tags), so each is read as a tree.
bool attrsWouldChange(const Json& spec, std::string_view type, std::string_view attrsText) {
  // Text that does not parse to an object counts as a change, which sends the body to the tree.
  Json attrs = parseJsonOrDiscarded(attrsText);
  if (!attrs.is_object()) return true;
  // The edits land in a local tree that is thrown away; only the findings matter. The calls mirror
  // those in walk and have to stay in step with them.
  Walker w;
  const std::string t(type);
  w.repairAttrs(attrs, spec, t);
  if (t == "embeddedQuery") w.repairQuery(attrs, t);
  if (t == "routeBlock") w.repairRoute(attrs, t);
  for (const auto& f : w.findings)
    if (f.repaired) return true;
  return false;
}

bool listed(const std::vector<std::string>& names, std::string_view name) {
  for (const auto& n : names)
    if (n == name) return true;
  return false;
}

// One pass over a body's text that says whether it is in stored form (isStoredForm).
// Every departure answers false at once: the caller then takes the tree, which handles
// it (or reports the text's error) as it always has.
class StoredFormScanner {
 public:
  // The views pushed to texts point into text, which must outlive them. One scanner serves one
  // scan: a failed step does not restore the position, depth or keys, and entries already pushed
  // to texts stay there.
  StoredFormScanner(std::string_view text, std::vector<std::string_view>* texts) : s_(text), texts_(texts) {}

  bool document() {
    if (!node(false)) return false;
    return i_ == s_.size();
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
  int depth_ = 0;
  std::size_t textNodes_ = 0;
  std::vector<std::string_view>* texts_;
  // The keys of the objects being read, innermost last, for the check that each is
  // written once (a parse keeps one, so the stored text would differ).
  std::vector<std::string_view> keys_;

  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool eat(char c) {
    if (!at(c)) return false;
    ++i_;
    return true;
  }
  // Also bounds the recursion of value and node, since both descend only through object and array.
  bool enter() { return ++depth_ <= kMaxJsonDepth; }

  // A string as JSON.stringify writes it: valid UTF-8, only its own escapes.
  bool string(std::string_view& raw) {
    // An accepted string has just one spelling, which is why keys and types can be compared on the
    // raw text without decoding. raw leaves out the quotes and keeps the escapes.
    if (!eat('"')) return false;
    const std::size_t start = i_;
    const std::size_t n = s_.size();
    const char* p = s_.data();
    while (i_ < n) {
#if defined(__SSE2__)
      // Plain printable ASCII 16 bytes at a time: a page's text is mostly that.
      if (i_ + 16 <= n) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i_));
        // Compared as signed bytes, everything from 0x80 up is below a space as well.
        const int m = _mm_movemask_epi8(_mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))),
            _mm_cmplt_epi8(x, _mm_set1_epi8(0x20))));
        if (!m) {
          i_ += 16;
          continue;
        }
        // The lowest set bit marks the first byte that needs a closer look. A quote at offset 5
        // sets bit 5, so five plain bytes are skipped and the code below handles the quote.
        i_ += static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(m)));
      }
#endif
      const auto c = static_cast<unsigned char>(p[i_]);
      if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
        ++i_;
        continue;
      }
      if (c == '"') {
        raw = s_.substr(start, i_ - start);
        ++i_;
        return true;
      }
      if (c == '\\') {
        if (i_ + 1 >= n) return false;
        const char e = p[i_ + 1];
        if (e == '"' || e == '\\' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
          i_ += 2;
          continue;
        }
        // "\u00XX" in lower-case hex, for the control characters without a short escape.
        if (e != 'u' || i_ + 6 > n || p[i_ + 2] != '0' || p[i_ + 3] != '0') return false;
        const char h = p[i_ + 4], l = p[i_ + 5];
        // Only 0x00 to 0x1F are written this way, so the third hex digit is 0 or 1.
        if (h != '0' && h != '1') return false;
        const bool lowHex = (l >= '0' && l <= '9') || (l >= 'a' && l <= 'f');
        if (!lowHex) return false;
        const int code = (h - '0') * 16 + (l <= '9' ? l - '0' : l - 'a' + 10);
        if (code == '\b' || code == '\f' || code == '\n' || code == '\r' || code == '\t') return false;
        i_ += 6;
        continue;
      }
      if (c < 0x80) return false;  // a raw control character
      // 0x80 to 0xBF cannot start a character, and 0xC0 and 0xC1 could only start overlong forms,
      // so they give 0. Lead bytes above 0xF4 lie beyond U+10FFFF. The length is checked before
      // the following bytes are read.
      const int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
      if (len == 0 || c > 0xF4 || i_ + len > n) return false;
      for (int k = 1; k < len; ++k)
        if ((static_cast<unsigned char>(p[i_ + k]) & 0xC0) != 0x80) return false;
      const auto c1 = static_cast<unsigned char>(p[i_ + 1]);
      // The second byte rules out what the lead byte alone cannot: overlong forms after 0xE0 and
      // 0xF0, surrogates after 0xED, and code points beyond U+10FFFF after 0xF4.
      if (len == 3 && ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0))) return false;
      if (len == 4 && ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90))) return false;
      i_ += static_cast<std::size_t>(len);
    }
    return false;
  }

  // A number as JavaScript prints it: what a parse then JSON.stringify would write again.
  bool number() {
    const std::size_t start = i_;
    eat('-');
    // A leading zero ends the integer part. For "01" the 1 stays unread, and the caller fails on
    // it where it expects a comma or a closing bracket.
    if (eat('0')) {
    } else if (i_ < s_.size() && s_[i_] >= '1' && s_[i_] <= '9') {
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    } else {
      return false;
    }
    bool integer = true;
    if (eat('.')) {
      integer = false;
      const std::size_t digits = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      if (i_ == digits) return false;
    }
    if (at('e') || at('E')) {
      integer = false;
      ++i_;
      if (!eat('+')) eat('-');
      const std::size_t digits = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      if (i_ == digits) return false;
    }
    const std::string_view token = s_.substr(start, i_ - start);
    if (integer) {
      if (token == "-0") return false;
      // Fifteen characters hold at most 999999999999999, below 2^53, so a double keeps the value
      // exactly.
      if (token.size() <= 15) return true;
      // Longer integers pass up to 2^53 = 9007199254740992 in size. A double cannot hold
      // 9007199254740993, so it would come back changed. A token too large for 64 bits fails in
      // from_chars.
      std::int64_t v = 0;
      const auto r = std::from_chars(token.data(), token.data() + token.size(), v);
      return r.ec == std::errc() && v <= 9007199254740992LL && v >= -9007199254740992LL;
    }
    // The copy gives strtod its terminating null. Printing the value again exposes other
    // spellings: 1.0 prints as 1 and 1e2 as 100. A token such as 1e400 is refused as not finite.
    const double v = std::strtod(std::string(token).c_str(), nullptr);
    return std::isfinite(v) && jsNumberToString(v) == token;
  }

  // i_ must not lie past the end, where substr throws; value has checked that before it calls.
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  // A key of the innermost object, once.
  bool key(std::size_t frame, std::string_view& k) {
    // frame is where this object's keys start in keys_, so a nested object may reuse an outer key:
    // {"a":{"a":1}} passes and {"a":1,"a":2} does not.
    if (!string(k) || !eat(':')) return false;
    for (std::size_t j = frame; j < keys_.size(); ++j)
      if (keys_[j] == k) return false;
    keys_.push_back(k);
    return true;
  }

  template <typename Member>
  bool object(Member&& member) {
    // member is called with the position at the value and must consume that value whole. A comma
    // has to be followed by another key, so a trailing comma fails.
    if (!eat('{') || !enter()) return false;
    const std::size_t frame = keys_.size();
    if (!eat('}')) {
      do {
        std::string_view k;
        if (!key(frame, k) || !member(k)) return false;
      } while (eat(','));
      if (!eat('}')) return false;
    }
    // Drops this object's keys, so that the enclosing object's are the innermost again.
    keys_.resize(frame);
    --depth_;
    return true;
  }

  template <typename Element>
  bool array(Element&& element) {
    if (!eat('[') || !enter()) return false;
    if (!eat(']')) {
      do {
        if (!element()) return false;
      } while (eat(','));
      if (!eat(']')) return false;
    }
    --depth_;
    return true;
  }

  bool value() {
    if (i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '"': {
        std::string_view ignored;
        return string(ignored);
      }
      case '{': return object([this](std::string_view) { return value(); });
      case '[': return array([this] { return value(); });
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  // A mark: an object with a string type, its attributes an object the check leaves alone.
  bool mark() {
    std::string_view type, attrs;
    bool typed = false;
    const bool ok = object([&](std::string_view k) {
      // A type that is not a string falls through to value and leaves typed false, so the mark is
      // refused once the object ends.
      if (k == "type" && at('"')) return typed = true, string(type);
      const std::size_t start = i_;
      if (!value()) return false;
      if (k == "attrs") attrs = s_.substr(start, i_ - start);
      return true;
    });
    if (!ok || !typed) return false;
    // A value takes up at least one character, so an empty view means the key was absent.
    if (attrs.empty()) return true;
    if (attrs.front() != '{') return false;
    if (!listed(index().repairedMarkAttrs, type)) return true;
    // A listed type comes from the index's own marks, so markSpec finds it and the pointer is not
    // null.
    return !attrsWouldChange(*markSpec(type), type, attrs);
  }

  // A node where the check walks: the root, or an entry of a node's content.
  bool node(bool child) {
    std::string_view type, attrs, text;
    bool typed = false, hasText = false, hasContent = false;
    const std::size_t textNodesBefore = textNodes_;
    // Keys may come in any order, so the type may be read last. The callback mostly records what
    // it sees, and the rules that depend on the type run once the object is closed.
    const bool ok = object([&](std::string_view k) {
      if (k == "type" && at('"')) return typed = true, string(type);
      if (k == "text" && at('"')) return hasText = true, string(text);
      if (k == "marks") return at('[') && array([this] { return mark(); });
      if (k == "content") return hasContent = true, at('[') && array([this] { return node(true); });
      const std::size_t start = i_;
      if (!value()) return false;
      if (k == "attrs") attrs = s_.substr(start, i_ - start);
      return true;
    });
    if (!ok || !typed) return false;
    if (!child && (type != "doc" || !hasContent)) return false;
    // text is empty when the key is missing, holds "" or is not a string: the three cases in which
    // walk drops the node.
    if (child && type == "text" && text.empty()) return false;
    if (!attrs.empty()) {
      if (attrs.front() != '{') return false;
      if (listed(index().repairedNodeAttrs, type)) {
        const Json* spec = nodeSpec(type);
        if (spec && attrsWouldChange(*spec, type, attrs)) return false;
      }
    }
    if (type == "text" && hasText) {
      // A text node's own text comes before its children's: a text node holding text
      // nodes is left to the tree, which reads them in that order.
      if (textNodes_ != textNodesBefore) return false;
      ++textNodes_;
      if (texts_) texts_->push_back(text);
    }
    // Children and marks that the vocabulary does not admit are no reason to refuse, as walk
    // reports those without changing the tree.
    return true;
  }
};

}  // namespace

const Json& vocabulary() { return index().root; }

const Json* nodeSpec(std::string_view type) {
  auto it = index().nodes.find(std::string(type));
  return it == index().nodes.end() ? nullptr : it->second;
}

const Json* markSpec(std::string_view type) {
  auto it = index().marks.find(std::string(type));
  return it == index().marks.end() ? nullptr : it->second;
}

std::vector<Finding> normalizeDocument(Json& doc) {
  Walker w;
  // A root that is not a node comes back unchanged and without findings. Its type need not be
  // "doc" here, unlike in the scanner.
  if (!isNode(doc)) return w.findings;
  w.walk(doc, "", true);
  // findings is a member of w, so without the move it would be copied.
  return std::move(w.findings);
}

}  // namespace quorel::document

namespace quorel::document {

bool isStoredForm(std::string_view text, std::vector<std::string_view>* texts) {
  StoredFormScanner scanner(text, texts);
  return scanner.document();
}

std::string unescapeStored(std::string_view raw) {
  // raw must hold no bare quote, as it is put between quotes and parsed. Without a backslash the
  // bytes are already the value.
  if (raw.find('\\') == std::string_view::npos) return std::string(raw);
  return parseJson("\"" + std::string(raw) + "\"").get<std::string>();
}

}  // namespace quorel::document
