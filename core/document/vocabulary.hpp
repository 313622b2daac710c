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

// A body's text read without building its tree (megabytes for a long page): true when
// `text` is a document exactly as a save stores it, that is the JSON.stringify form (no
// spaces, its escapes and numbers, each key once) of a {"type":"doc","content":[...]}
// tree the check above leaves unchanged. Such text is stored and served as it came;
// anything else (including what is merely unusual, such as a text node whose children
// come before its text) goes through the tree. With `texts`, the texts of the text nodes
// in document order, as written between their quotes (see unescapeStored).
bool isStoredForm(std::string_view text, std::vector<std::string_view>* texts = nullptr);
// A string's value from its text between the quotes, as isStoredForm accepted it.
std::string unescapeStored(std::string_view raw);

}  // namespace quorel::document
