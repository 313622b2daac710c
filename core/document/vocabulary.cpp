#include "core/document/vocabulary.hpp"

#include <cctype>
#include <set>
#include <unordered_map>

#include "core/base/json.hpp"
#include "core/base/utf16.hpp"

namespace quorel::document {

namespace {

struct Index {
  Json root;
  std::unordered_map<std::string, const Json*> nodes, marks;
  std::set<std::string> groupBlock, groupInline;
};

const Index& index() {
  static const Index idx = [] {
    Index i;
    i.root = parseJson(vocabularyJsonText());
    for (const auto& n : i.root["nodes"]) {
      const std::string name = n["name"];
      i.nodes[name] = &n;
      const std::string group = n.value("group", "");
      if (group == "block") i.groupBlock.insert(name);
      if (group == "inline") i.groupInline.insert(name);
    }
    for (const auto& m : i.root["marks"]) i.marks[m["name"].get<std::string>()] = &m;
    return i;
  }();
  return idx;
}

bool isNode(const Json& v) { return v.is_object() && v.contains("type") && v["type"].is_string(); }

// The child types a content expression admits: names and groups, whatever the counts.
std::set<std::string> admitted(const std::string& expr) {
  std::set<std::string> out;
  std::string word;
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
  flush();
  return out;
}

const std::set<std::string>& admittedFor(const Json& spec) {
  static std::unordered_map<std::string, std::set<std::string>> cache = [] {
    std::unordered_map<std::string, std::set<std::string>> c;
    for (const auto& n : index().root["nodes"])
      if (n.contains("content")) c[n["name"].get<std::string>()] = admitted(n["content"].get<std::string>());
    return c;
  }();
  return cache.at(spec["name"].get<std::string>());
}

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
        for (const auto& ok : a["values"]) allowed = allowed || ok == v;
        if (!allowed) {
          repaired(path, name + " " + v.dump() + " is not one of the allowed values");
          v = a["default"];
        }
      } else if (rule == "tag") {
        std::string tag = v.is_string() ? v.get<std::string>() : std::string();
        if (!tag.empty() && tag.front() == '#') tag.erase(0, 1);
        tag = lowerCase(tag);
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
    for (const auto& v : list)
      if (v.is_string() && !v.get<std::string>().empty() && seen.insert(v.get<std::string>()).second) out.push_back(v);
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
          repaired(path, "route stop status " + s.dump() + " read as planned");
          stop["status"] = "planned";
        }
      }
      if (stop.contains("taskIds")) distinctTexts(stop["taskIds"], path, "route stop taskIds");
      stops.push_back(std::move(stop));
    }
    route["stops"] = std::move(stops);
  }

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
      kept.push_back(std::move(m));
    }
    node["marks"] = std::move(kept);
  }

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
    const bool childMarks = !(spec && spec->contains("marks") && (*spec)["marks"] == "");
    const std::set<std::string>* allowed = spec && spec->contains("content") ? &admittedFor(*spec) : nullptr;
    if (spec && !spec->contains("content") && type != "text" && !node["content"].empty())
      reported(path, type + " holds content it cannot have");
    Json kept = Json::array();
    size_t i = 0;
    for (auto& child : node["content"]) {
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
      if (allowed && nodeSpec(childType) && !allowed->count(childType))
        reported(at, childType + " is not allowed in " + type);
      walk(child, at, childMarks);
      kept.push_back(std::move(child));
    }
    node["content"] = std::move(kept);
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
  if (!isNode(doc)) return w.findings;
  w.walk(doc, "", true);
  return std::move(w.findings);
}

}  // namespace quorel::document
