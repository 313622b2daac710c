#pragma once
// The document vocabulary of object bodies (vocabulary.json, compiled in; the interface's
// editor reads the same file) and the check every body passes on its way into and out of
// the store.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace quorel::document {

using Json = nlohmann::ordered_json;

// The vocabulary file as compiled in.
std::string_view vocabularyJsonText();
const Json& vocabulary();

// The node or mark entry of the vocabulary, or null for a type this version does not know.
const Json* nodeSpec(std::string_view type);
const Json* markSpec(std::string_view type);

// What the check changed or found, each with the path of the node ("content/2/content/0").
struct Finding {
  std::string path;
  std::string what;
  bool repaired = false;  // false: reported and kept as it was
};

// Checks a document tree ({"type": "doc", ...}) against the vocabulary and repairs it in
// place where a reader must: an entry that is not a node or mark at all is dropped (no
// editor can hold it), a text node without text is dropped, attribute values outside
// their bounds are brought back as the vocabulary says. Everything else is kept exactly:
// node and mark types this version does not know, attributes it does not know, and key
// order, so that nothing a newer version wrote is lost.
std::vector<Finding> normalizeDocument(Json& doc);

}  // namespace quorel::document
