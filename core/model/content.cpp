#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>

#include "core/base/base.hpp"
#include "core/base/json_members.hpp"
#include "core/document/vocabulary.hpp"
#include "core/model/object_model.hpp"
#include "core/store/diagnostics.hpp"
#include "core/store/local_store.hpp"
#include "core/store/record_text.hpp"
#include "core/store/sqlite.hpp"
#include "core/store/settings_store.hpp"
#include "quorel/names/model.hpp"

namespace quorel::model {

namespace {
std::string str(const Json& rec, const char* field) {
  auto it = rec.find(field);
  return it != rec.end() && it->is_string() ? it->get<std::string>() : std::string();
}
// Tells a body's text from another stored under the same time stamp.
std::string signature(const std::string& text) {
  return std::to_string(text.size()) + ":" + std::to_string(std::hash<std::string>{}(text));
}

// Hands `use` the content field of the object's body record as it is written there (quoted
// and escaped), read without parsing the record: a long page's record is megabytes.
// Answers false when there is no record or its content is not one field.
template <typename Use>
bool readContentField(store::LocalStore& store, const std::string& objectId, Use&& use) {
  bool found = false;
  store.withDb([&](store::Db& db) {
    store::Stmt& st = db.prepared("SELECT data FROM content WHERE object_id = ?1");
    st.bind(1, objectId);
    if (st.step()) {
      int seen = 0;
      std::string_view value;
      const bool whole = forEachJsonMember(st.textView(0), [&](std::string_view key, std::string_view, std::string_view v) {
        if (key == "content") {
          ++seen;
          value = v;
        }
        return true;
      });
      if (whole && seen == 1) {
        found = true;
        use(value);
      }
    }
    st.reset();
  });
  return found;
}

bool blank(const std::string& s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; }
Json optJson(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }

// A body goes through the vocabulary's check on its way in and out; what was repaired is
// noted (never more than a few lines), what was only reported is kept as it came.
Json findingsJson(const std::vector<document::Finding>& findings, bool& repaired) {
  Json out = Json::array();
  repaired = false;
  for (const auto& f : findings) {
    repaired = repaired || f.repaired;
    if (out.size() < 8) out.push_back(Json{{"path", f.path}, {"what", f.what}, {"repaired", f.repaired}});
  }
  return out;
}
constexpr size_t kDocCacheSize = 24;
// Versions kept per object on this device; the service keeps its own count.
constexpr int kHistoryKept = 100;
}  // namespace

std::optional<Json> ObjectModel::cachedDoc(const std::string& objectId, const std::string& updatedAt,
                                           const std::string& text) {
  std::lock_guard lock(cacheMu_);
  auto it = docCache_.find(objectId);
  if (it == docCache_.end() || it->second.updatedAt != updatedAt || it->second.signature != signature(text))
    return std::nullopt;
  lru_.remove(objectId);
  lru_.push_front(objectId);
  return it->second.doc;
}

void ObjectModel::cacheDoc(const std::string& objectId, const std::string& updatedAt, const std::string& text,
                           const Json& doc) {
  std::lock_guard lock(cacheMu_);
  docCache_[objectId] = {updatedAt, signature(text), doc};
  lru_.remove(objectId);
  lru_.push_front(objectId);
  while (lru_.size() > kDocCacheSize) {
    docCache_.erase(lru_.back());
    lru_.pop_back();
  }
}

void ObjectModel::forgetDoc(const std::string& objectId) {
  std::lock_guard lock(cacheMu_);
  if (docCache_.erase(objectId)) lru_.remove(objectId);
}

Json ObjectModel::contentPayload(const std::string& objectId, const std::string& stored, const std::string& updatedAt) {
  Json contentJson;
  if (isEnvelope(stored)) {
    contentJson = Json{{kEnvelopePrefix, stored}};
  } else {
    contentJson = parseJsonOrDiscarded(stored);
    if (contentJson.is_discarded()) contentJson = Json::object();
  }
  return Json{{"object_id", objectId}, {"content_json", contentJson}, {"updated_at", updatedAt}};
}

bool ObjectModel::saveContent(const std::string& objectId, const Json& given, const SaveContentOptions& opts) {
  Json document = given;
  const bool valid = isValidDocument(document);
  if (valid) {
    const auto findings = document::normalizeDocument(document);
    bool repaired = false;
    Json listed = findingsJson(findings, repaired);
    if (repaired) note("warn", "content", "saveContent:documentRepaired", Json{{"objectId", objectId}, {"findings", listed}});
  }
  // Only a document that a load would accept is kept for the next load.
  return storeBody(objectId, jsStringify(document), valid ? &document : nullptr, opts);
}

bool ObjectModel::saveContentText(const std::string& objectId, std::string storedForm, const SaveContentOptions& opts) {
  return storeBody(objectId, std::move(storedForm), nullptr, opts);
}

bool ObjectModel::storeBody(const std::string& objectId, std::string plain, const Json* doc,
                            const SaveContentOptions& opts) {
  auto obj = localObject(objectId);
  const std::string ws = obj ? str(*obj, "workspace_id") : std::string();
  checkGuard(ws);
  // Only an encrypted body is a new text; a plain one (megabytes for a long page) is not copied.
  std::optional<std::string> envelope;
  if (obj && enc().workspaceEncrypted(ws)) {
    try {
      envelope = enc().encrypt(ws, plain, "content.content_json:" + normalizeId(objectId));
    } catch (const EngineError& e) {
      if (e.code() == "E2EE_LOCKED") {
        note("warn", "content", "[saveContent] Aborted: vault locked, refusing to overwrite encrypted content",
             Json{{"objectId", objectId}});
        return false;
      }
      throw;
    }
  }
  const bool storedEnvelope = isEnvelope(envelope ? *envelope : plain);
  // A long page's body is megabytes: the one text moves from the body record into its
  // history version, and only the queue's payload is a copy. The text stays where a tree
  // is kept for the next load, which checks it against the text.
  const bool keepPlain = doc != nullptr;
  bool refused = false;
  std::string now;
  const auto started = std::chrono::steady_clock::now();
  // The body, the touch, the queue entries and the history entry commit together.
  write([&](Change& c) {
    now = ctx_.clock->nowIso();
    if (!storedEnvelope && storedIsEnvelope(objectId)) {
      refused = true;
      return;
    }
    // Member by member: a list initialiser would copy the body again, and so would the
    // member list growing (its entries are copied, their keys being const).
    Json record = Json::object();
    record.get_ref<Json::object_t&>().reserve(4);
    record["object_id"] = objectId;
    if (envelope) record["content"] = *envelope;
    else if (keepPlain) record["content"] = plain;
    else record["content"] = std::move(plain);
    record["updated_at"] = now;
    record["_dirty"] = true;
    ctx_.store->put("content", record);
    const std::string& stored = record["content"].get_ref<const std::string&>();
    // The payload as text: the body is JSON.stringify's form already, so it goes in as it
    // is instead of being parsed into a tree and printed again.
    std::string payload;
    payload.reserve(stored.size() + 2 * objectId.size() + now.size() + 64);
    payload += "{\"object_id\":";
    appendJsQuoted(payload, objectId);
    payload += ",\"content_json\":";
    if (storedEnvelope) {
      payload += "{\"" + std::string(kEnvelopePrefix) + "\":";
      appendJsQuoted(payload, stored);
      payload += "}";
    } else {
      payload += stored;
    }
    payload += ",\"updated_at\":";
    appendJsQuoted(payload, now);
    payload += "}";
    enqueue("content", objectId, "create", Json(std::move(payload)), ws);
    // The object is read again here: a title changed since the body left the page is kept.
    auto object = obj ? localObject(objectId) : std::nullopt;
    if (!opts.skipObjectTouch && object) {
      (*object)["updated_at"] = now;
      (*object)["updated_by"] = optJson(currentUser().id);
      (*object)["_dirty"] = true;
      const Json payload = objectPayload(*object);
      ctx_.store->put("objects", *object);
      enqueue("objects", objectId, "update", payload, ws);
      c.raise(kObjectsChanged, objectId);
    }
    if (!opts.skipHistory && object) {
      std::string& text = envelope ? plain : record["content"].get_ref<std::string&>();
      writeHistory(objectId, envelope && keepPlain ? std::string(text) : std::move(text));
    }
    c.custom.emplace_back(names::kContentChanged, Json{{"objectId", objectId}});
    if (object) c.folderChanged.emplace_back(str(*object, "workspace_id"), objectId);
  });
  if (refused) {
    note("warn", "content", "[saveContent] Aborted: would overwrite encrypted blob with plaintext", Json{{"objectId", objectId}});
    return false;
  }
  if (ctx_.diagnostics)
    ctx_.diagnostics->recordPerformance(
        "contentLocalWrite", "saveContent", "ok",
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count(), ws, 1);
  if (doc)
    cacheDoc(objectId, now, plain, *doc);
  else
    forgetDoc(objectId);
  return true;
}

bool ObjectModel::storedIsEnvelope(const std::string& objectId) {
  // A body record as saves write it starts with its object id and then its content field,
  // so the first bytes of the record say whether the field holds an envelope, without
  // reading the rest (megabytes for a long page).
  {
    std::string expected = "{\"object_id\":";
    appendJsQuoted(expected, objectId);
    expected += ",\"content\":\"";
    const std::size_t need = expected.size() + std::strlen(kEnvelopePrefix);
    std::string head;
    ctx_.store->withDb([&](store::Db& db) {
      store::Stmt& st = db.prepared("SELECT rowid FROM content WHERE object_id = ?1");
      st.bind(1, objectId);
      const std::optional<std::int64_t> rowid = st.step() ? std::optional(st.int64(0)) : std::nullopt;
      st.reset();
      if (rowid) head = store::recordTextPrefix(db, "content", *rowid, need);
    });
    // An envelope's characters need no escape, so its prefix is written as it is.
    if (head.size() == need && head.starts_with(expected)) return std::string_view(head).substr(expected.size()) == kEnvelopePrefix;
    if (head.size() > expected.size() && head.starts_with(expected)) return false;  // shorter than any envelope
  }
  // An envelope's field starts with the prefix as it is (its characters need no escape).
  std::optional<bool> envelope;
  readContentField(*ctx_.store, objectId, [&](std::string_view field) {
    if (field.size() >= 2 && field.front() == '"' && field[1] != '\\')
      envelope = field.substr(1).starts_with(kEnvelopePrefix);
  });
  if (envelope) return *envelope;
  auto current = ctx_.store->get("content", objectId);
  return current && isEnvelope(str(*current, "content"));
}

std::optional<std::string> ObjectModel::loadContentText(const std::string& objectId) {
  std::optional<std::string> text;
  // Parsing the record would build a string of megabytes only to print it again.
  readContentField(*ctx_.store, objectId, [&](std::string_view field) { text = store::quotedStringValue(field); });
  if (!text || isEnvelope(*text) || !document::isStoredForm(*text)) return std::nullopt;
  return text;
}

Json ObjectModel::loadContent(const std::string& objectId, const LoadContentOptions& opts) {
  auto rec = ctx_.store->get("content", objectId);
  if (!rec) return nullptr;  // the cloud read comes with the cloud client
  std::string text = str(*rec, "content");
  const std::string updatedAt = str(*rec, "updated_at");
  auto workspace = [&]() -> std::string {
    if (opts.workspaceId) return *opts.workspaceId;
    auto obj = localObject(objectId);
    return obj ? str(*obj, "workspace_id") : std::string();
  };
  try {
    if (isEnvelope(text)) {
      auto plain = enc().decrypt(workspace(), text, "content.content_json:" + normalizeId(objectId));
      if (!plain) return nullptr;
      text = *plain;
    }
    if (auto hit = cachedDoc(objectId, updatedAt, text)) return *hit;
    Json doc = parseJson(text);
    if (doc.is_string()) {
      // Double-encoded by an older version: keep the once-decoded text.
      const std::string once = doc.get<std::string>();
      (*rec)["content"] = once;
      ctx_.store->put("content", *rec);
      doc = parseJson(once);
    }
    if (doc.is_object() && doc.contains(kEnvelopePrefix) && doc[kEnvelopePrefix].is_string()) {
      const std::string envelope = doc[kEnvelopePrefix];
      (*rec)["content"] = envelope;
      ctx_.store->put("content", *rec);
      const std::string ws = workspace();
      if (ws.empty()) return nullptr;
      auto plain = enc().decrypt(ws, envelope, "content.content_json:" + normalizeId(objectId));
      if (!plain) return nullptr;
      doc = parseJson(*plain);
      if (doc.is_string()) doc = parseJson(doc.get<std::string>());
    }
    const bool valid = isValidDocument(doc);
    if (!opts.skipDocValidation && !valid) return nullptr;
    if (valid) {
      const auto findings = document::normalizeDocument(doc);
      bool repaired = false;
      Json listed = findingsJson(findings, repaired);
      if (repaired) note("warn", "content", "loadContent:documentRepaired", Json{{"objectId", objectId}, {"findings", listed}});
    }
    // The cache answers every later load, validated or not: it holds documents only.
    if (valid) cacheDoc(objectId, updatedAt, text, doc);
    return doc;
  } catch (const std::exception& e) {
    note("error", "content", "loadContent:failed", Json{{"objectId", objectId}, {"error", e.what()}});
    return nullptr;
  }
}

std::optional<std::string> ObjectModel::writeHistory(const std::string& objectId, std::string contentText,
                                                    const std::string& changeType) {
  try {
    auto obj = localObject(objectId);
    const std::string ws = obj ? str(*obj, "workspace_id") : std::string();
    if (enc().workspaceEncrypted(ws)) return std::nullopt;
    const auto user = currentUser();
    Json props = Json::array();
    for (const auto& row : ctx_.store->getAllByIndex("properties", "_index_obj", objectId)) props.push_back(propertyView(row));
    const std::string id = newId(*ctx_.random);
    // Member by member, room made first: a list initialiser would copy the body again, and
    // so would the member list growing.
    Json entry = Json::object();
    entry.get_ref<Json::object_t&>().reserve(10);
    entry["id"] = id;
    entry["object_id"] = objectId;
    entry["content"] = std::move(contentText);
    entry["title"] = obj ? obj->value("title", Json()) : Json();
    entry["properties"] = jsStringify(props);
    entry["saved_at"] = ctx_.clock->nowIso();
    entry["user_id"] = user.id ? Json(*user.id) : Json();
    entry["user_name"] = user.name ? Json(*user.name) : Json();
    entry["user_email"] = user.email ? Json(*user.email) : Json();
    entry["change_type"] = changeType.empty() ? "edit" : changeType;
    // The oldest version beyond the kept number goes first: SQLite then reuses its pages
    // for the new one, where freed after it they would be written again as zeros.
    ctx_.store->transaction([&] {
      pruneHistory(objectId, id);
      ctx_.store->put("contentHistory", entry);
    });
    // Device-only and folder workspaces keep their history on the device.
    if (ctx_.cloud && tier() == "cloud" && !ws.empty()) {
      Json remote = Json::object();
      for (const auto& [key, value] : entry.items())
        if (key != "content" && key != "properties") remote[key] = value;
      remote["content_json"] = parseJsonOrDiscarded(entry["content"].get_ref<const std::string&>());
      remote["properties_json"] = props;
      remote["workspace_id"] = ws;
      ctx_.cloud->pushHistoryEntry(remote);
    }
    return id;
  } catch (const std::exception& e) {
    note("warn", "content", "history:writeFailed", Json{{"objectId", objectId}, {"error", e.what()}});
    return std::nullopt;
  }
}

void ObjectModel::pruneHistory(const std::string& objectId, const std::string& keptId) {
  // The entry being written always stays, even when other devices' clocks put older
  // versions after it: it is the one a restore or an edit has just promised. The others
  // keep their newest kHistoryKept - 1, whether it is stored yet or not.
  std::vector<std::string> surplus;
  ctx_.store->withDb([&](store::Db& db) {
    store::Stmt st(db,
                   "SELECT id FROM contentHistory WHERE object_id = ?1 AND id <> ?2 "
                   "ORDER BY saved_at DESC, rowid DESC LIMIT -1 OFFSET ?3");
    st.bind(1, objectId).bind(2, keptId).bind(3, kHistoryKept - 1);
    while (st.step()) surplus.push_back(st.text(0));
  });
  for (const auto& id : surplus) ctx_.store->remove("contentHistory", id);
}

Json ObjectModel::restoreContentHistory(const std::string& objectId, const std::string& historyId) {
  if (blank(objectId) || blank(historyId)) throw EngineError("objectId and historyId are required.");
  auto obj = localObject(objectId);
  if (!obj) throw EngineError("Object " + objectId + " not found");
  auto entry = ctx_.store->get("contentHistory", historyId);
  if (!entry || str(*entry, "object_id") != objectId) throw EngineError("History entry not found.");
  Json doc = parseJsonOrDiscarded(str(*entry, "content"));
  if (doc.is_string()) doc = parseJsonOrDiscarded(doc.get<std::string>());
  if (!isValidDocument(doc)) throw EngineError("This version holds no document to restore.");
  // The body being replaced becomes a "restore" version, in the same transaction as the
  // new body and its queue entry: a failed restore leaves neither behind.
  write([&](Change&) {
    auto current = ctx_.store->get("content", objectId);
    if (current) {
      const std::string text = str(*current, "content");
      if (!isEnvelope(text)) writeHistory(objectId, text, "restore");
    }
    SaveContentOptions opts;
    opts.skipHistory = true;
    if (!saveContent(objectId, doc, opts)) throw EngineError("The vault is locked: unlock it to restore this version.", "E2EE_LOCKED");
  });
  return Json{{"ok", true}, {"historyEntry", *entry}, {"content", loadContent(objectId)}};
}

std::vector<Json> ObjectModel::listHistory(const std::string& objectId) {
  auto entries = ctx_.store->getAllByIndex("contentHistory", "_index_obj", objectId);
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Json& a, const Json& b) { return str(a, "saved_at") > str(b, "saved_at"); });
  if (entries.size() > 100) entries.resize(100);
  return entries;
}

}  // namespace quorel::model
