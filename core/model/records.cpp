/*
 * Moves object and property records between three JSON shapes: the row the service sends, the
 * local row with decrypted text beside its kept envelope, and the view for readers without the
 * internal fields. rowToLocal fills the encrypted_ fields that remoteObject later falls back on,
 * and objectView builds on a local row and its property rows. The remaining functions work on
 * document trees: they check or create one, collect its hashtags, and unpack a schema that may be
 * held as text.
 */
#include <nlohmann/json.hpp>

#include "core/base/base.hpp"
#include "core/model/object_model.hpp"

namespace quorel::model {

namespace {
Json strOrNull(const Json& v) {
  if (v.is_string()) return v;
  if (v.is_null()) return nullptr;
  return jsString(v);
}
// Exactly true and the number 1 count; 2 or the string "1" gives false.
bool truthy(const Json& v) { return v == Json(true) || v == Json(1); }
}  // namespace

Json rowToLocal(const Json& r, const Clock& clock, Encryption& encryption) {
  // The contains check has to come first, since operator[] on a const Json is undefined for a
  // missing key.
  auto s = [&](const char* f) { return r.contains(f) ? strOrNull(r[f]) : Json(); };
  // Read once, so a row lacking both time stamps gets the same value in each.
  const std::string now = clock.nowIso();
  Json local = {{"id", s("id")},
                {"workspace_id", s("workspace_id")},
                {"type", s("type")},
                {"title", s("title")},
                {"encrypted_title", nullptr},
                {"icon", s("icon")},
                {"encrypted_icon", nullptr},
                {"cover", s("cover")},
                {"encrypted_cover", nullptr},
                {"parent_id", s("parent_id")},
                {"created_by", s("created_by")},
                {"updated_by", s("updated_by")},
                {"created_at", s("created_at").is_null() ? Json(now) : s("created_at")},
                {"updated_at", s("updated_at").is_null() ? Json(now) : s("updated_at")},
                {"is_deleted", truthy(r.value("is_deleted", Json(false)))},
                {"deleted_at", s("deleted_at")},
                {"is_template", truthy(r.value("is_template", Json(false)))},
                {"format_version", r.contains("format_version") && r["format_version"].is_number()
                                       ? r["format_version"]
                                       : Json(1)},
                {"_dirty", false}};
  // The service sends empty strings for absent values.
  for (const char* f : {"parent_id", "deleted_at", "created_by", "updated_by"})
    if (local[f] == Json("")) local[f] = nullptr;
  const std::string ws = local["workspace_id"].is_string() ? local["workspace_id"].get<std::string>() : "";
  for (const char* f : {"title", "cover", "icon"}) {
    // Plain text and null stay as they are; only envelopes go on to decryption.
    if (!local[f].is_string() || !isEnvelope(local[f].get<std::string>())) continue;
    const std::string envelope = local[f].get<std::string>();
    // The envelope is stored before the field is overwritten. If decryption fails, the field
    // becomes null but remoteObject can still send the envelope back.
    local[std::string("encrypted_") + f] = envelope;
    auto plain = encryption.decrypt(ws, envelope, std::string("objects.") + f + ":" + normalizeId(local["id"].get<std::string>()));
    local[f] = plain ? Json(*plain) : Json();
  }
  return local;
}

Json remoteObject(const Json& local) {
  Json r = local;
  // Erased from the copy only; the last loop still reads the envelopes from local.
  for (const char* f : {"_dirty", "encrypted_title", "encrypted_icon", "encrypted_cover"}) r.erase(f);
  for (const char* f : {"title", "icon", "cover", "parent_id", "created_by", "updated_by", "deleted_at"})
    if (!r.contains(f) || r[f].is_null()) r[f] = "";
  // An encrypted-only value travels as its envelope.
  for (const char* f : {"title", "icon", "cover"}) {
    const std::string enc = std::string("encrypted_") + f;
    // A title that could not be decrypted is null locally, became "" in the loop above and takes
    // its envelope here. A title with text is left alone.
    if (r[f] == Json("") && local.contains(enc) && local[enc].is_string()) r[f] = local[enc];
  }
  return r;
}

Json propertyView(const Json& row) {
  Json v = {{"id", row.value("id", Json())},
            {"object_id", row.value("object_id", Json())},
            {"key", row.value("key", Json())},
            {"value_type", row.value("value_type", Json())}};
  // A string here makes all five value fields null in the view, whatever the row holds in them.
  const bool encryptedOnly = row.contains("encrypted_value_text") && row["encrypted_value_text"].is_string();
  for (const char* f : {"value_text", "value_num", "value_date", "value_bool", "value_ref"})
    v[f] = encryptedOnly ? Json() : row.value(f, Json());
  return v;
}

// Every result has title, properties and content: title is null when the row lacks it, and content
// is null whatever the row held.
Json objectView(const Json& local, const std::vector<Json>& rows) {
  Json v = local;
  for (const char* f : {"_dirty", "format_version", "encrypted_title", "encrypted_icon", "encrypted_cover"}) v.erase(f);
  if (!v.contains("title")) v["title"] = nullptr;
  Json props = Json::array();
  for (const auto& r : rows) props.push_back(propertyView(r));
  v["properties"] = std::move(props);
  v["content"] = nullptr;
  return v;
}

// Checks the outer shape only, not the nodes inside content. is_object must come first because
// value() throws on anything else.
bool isValidDocument(const Json& doc) {
  return doc.is_object() && doc.value("type", Json()) == Json("doc") && doc.contains("content") &&
         doc["content"].is_array();
}

Json emptyDocument() { return Json{{"type", "doc"}, {"content", Json::array({Json{{"type", "paragraph"}}})}}; }

namespace {
// The last range takes in accented Latin letters such as Æ; a Greek or Cyrillic letter ends a tag.
bool tagChar(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         (c >= 0xC0 && c <= 0x24F);
}

void scanText(const std::string& text, std::vector<std::string>& out) {
  const std::u16string u = toUtf16(text);
  for (size_t i = 0; i < u.size(); ++i) {
    if (u[i] != u'#') continue;
    size_t j = i + 1;
    while (j < u.size() && tagChar(u[j])) ++j;
    if (j > i + 1) out.push_back(lowerCase(fromUtf16(u.substr(i + 1, j - i - 1))));
    // Steps back so that the loop's ++i lands on the character that ended the tag. In "#a#b" the
    // first tag ends at index 2, i becomes 1, and the second '#' is still seen. A lone '#' adds
    // nothing.
    i = j - 1;
  }
}

void walk(const Json& node, std::vector<std::string>& out) {
  if (!node.is_object()) return;
  if (node.contains("text") && node["text"].is_string()) scanText(node["text"].get<std::string>(), out);
  if (node.contains("marks") && node["marks"].is_array())
    for (const auto& m : node["marks"])
      if (m.is_object() && m.value("type", Json()) == Json("hashtag") && m.contains("attrs") &&
          m["attrs"].is_object() && m["attrs"].contains("tag") && m["attrs"]["tag"].is_string()) {
        auto tag = m["attrs"]["tag"].get<std::string>();
        // The attribute may carry the '#' or not; one is removed so that both forms match what
        // scanText collects.
        if (!tag.empty() && tag[0] == '#') tag.erase(0, 1);
        if (!tag.empty()) out.push_back(lowerCase(tag));
      }
  if (node.contains("content") && node["content"].is_array())
    for (const auto& c : node["content"]) walk(c, out);
}
}  // namespace

std::vector<std::string> extractHashtags(const Json& doc) {
  std::vector<std::string> raw, out;
  walk(doc, raw);
  // A tag found both in the text and in its mark arrives twice. The first occurrence wins, which
  // keeps document order.
  for (auto& t : raw)
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  return out;
}

Json parseSchemaText(const Json& schema) {
  Json v = schema;
  // Unwraps text up to twice, for a schema stored as JSON text inside a JSON string. A third layer
  // would still be a string and ends as an empty list.
  for (int i = 0; i < 2 && v.is_string(); ++i) {
    v = parseJsonOrDiscarded(v.get<std::string>());
    if (v.is_discarded()) return Json::array();
  }
  return v.is_array() ? v : Json::array();
}

}  // namespace quorel::model
