#include "core/search/search_index.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include <sqlite3.h>

#include "core/base/base.hpp"
#include "core/base/json_members.hpp"
#include "core/document/vocabulary.hpp"
#include "core/model/hooks.hpp"
#include "core/store/local_store.hpp"
#include "core/store/record_text.hpp"
#include "core/store/sqlite.hpp"

namespace quorel::search {

namespace {

// Bumped when the index's tables or what they hold change: an index of another version
// is dropped and built anew.
constexpr const char* kIndexVersion = "1";
constexpr const char* kMemorySchema = "qsearch_mem";
// Bodies from this size on are indexed by the next search rather than in their save.
constexpr std::size_t kPendingBytes = 64 * 1024;

void walkText(const Json& node, std::string& out, bool& first) {
  if (!node.is_object()) return;
  auto type = node.find("type");
  auto text = node.find("text");
  if (type != node.end() && *type == "text" && text != node.end() && text->is_string()) {
    if (!first) out += ' ';
    out += text->get_ref<const std::string&>();
    first = false;
  }
  auto content = node.find("content");
  if (content != node.end() && content->is_array())
    for (const auto& child : *content) walkText(child, out, first);
}

// A body record with its `content` field, read without a parse of the whole record (a
// long page's is megabytes); anything unusual goes through the parser.
Json bodyRecordOfText(std::string_view data) {
  std::string_view raw;
  int seen = 0;
  const bool whole = forEachJsonMember(data, [&](std::string_view k, std::string_view, std::string_view v) {
    if (k == "content") {
      ++seen;
      raw = v;
    }
    return true;
  });
  if (whole && seen == 1)
    if (auto text = store::quotedStringValue(raw)) return Json{{"content", std::move(*text)}};
  Json rec = parseJsonOrDiscarded(data);
  return rec.is_object() ? rec : Json::object();
}

std::string str(const Json& rec, const char* field) {
  auto it = rec.find(field);
  return it != rec.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool truthy(const Json& rec, const char* field) {
  auto it = rec.find(field);
  if (it == rec.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  return false;
}

bool isAscii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// Whether the text holds the query ignoring case, as lower-casing both would say. An
// ASCII query can only meet ASCII letters there (lower-casing never makes ASCII out of
// anything else), so it is compared byte by byte without lower-casing the text.
bool containsIgnoringCase(std::string_view text, std::string_view query, const std::string& lowerQuery, bool ascii) {
  if (query.empty()) return true;
  if (!ascii) return lowerCase(text).find(lowerQuery) != std::string::npos;
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  const char first = lowerQuery[0];
  for (std::size_t i = 0; i + query.size() <= text.size(); ++i) {
    if (fold(text[i]) != first) continue;
    std::size_t k = 1;
    while (k < query.size() && fold(text[i + k]) == lowerQuery[k]) ++k;
    if (k == query.size()) return true;
  }
  return false;
}

// The query as one FTS5 string: whatever the user typed is a literal, never syntax.
std::string ftsPhrase(std::string_view q) {
  std::string out = "\"";
  for (char c : q) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

void createTables(store::Db& db, const std::string& s) {
  db.exec("CREATE TABLE IF NOT EXISTS " + s +
          ".search_docs (rowid INTEGER PRIMARY KEY, object_id TEXT NOT NULL UNIQUE, workspace_id TEXT NOT NULL "
          "DEFAULT '', live INTEGER NOT NULL DEFAULT 0, updated_at TEXT NOT NULL DEFAULT '', title TEXT NOT NULL DEFAULT "
          "'', type TEXT, icon TEXT, body TEXT NOT NULL DEFAULT '')");
  // Serves the title pass and the order of both passes without reading the bodies.
  db.exec("CREATE INDEX IF NOT EXISTS " + s +
          ".search_docs_ws ON search_docs (workspace_id, live, updated_at, object_id, title, type, icon)");
  db.exec("CREATE VIRTUAL TABLE IF NOT EXISTS " + s +
          ".search_fts USING fts5(body, content='search_docs', content_rowid='rowid', tokenize='trigram')");
  db.exec("CREATE TRIGGER IF NOT EXISTS " + s +
          ".search_docs_ai AFTER INSERT ON search_docs BEGIN INSERT INTO search_fts(rowid, body) VALUES "
          "(new.rowid, new.body); END");
  db.exec("CREATE TRIGGER IF NOT EXISTS " + s +
          ".search_docs_ad AFTER DELETE ON search_docs BEGIN INSERT INTO search_fts(search_fts, rowid, body) "
          "VALUES ('delete', old.rowid, old.body); END");
  db.exec("CREATE TRIGGER IF NOT EXISTS " + s +
          ".search_docs_au AFTER UPDATE OF body ON search_docs BEGIN INSERT INTO search_fts(search_fts, rowid, "
          "body) VALUES ('delete', old.rowid, old.body); INSERT INTO search_fts(rowid, body) VALUES (new.rowid, "
          "new.body); END");
  db.exec("CREATE TABLE IF NOT EXISTS " + s + ".search_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
  db.exec("CREATE TABLE IF NOT EXISTS " + s + ".search_pending (object_id TEXT PRIMARY KEY) WITHOUT ROWID");
}

void dropTables(store::Db& db) {
  for (const char* sql : {"DROP TRIGGER IF EXISTS main.search_docs_ai", "DROP TRIGGER IF EXISTS main.search_docs_ad",
                          "DROP TRIGGER IF EXISTS main.search_docs_au", "DROP TABLE IF EXISTS main.search_fts",
                          "DROP TABLE IF EXISTS main.search_docs", "DROP TABLE IF EXISTS main.search_meta",
                          "DROP TABLE IF EXISTS main.search_pending"})
    db.exec(sql);
}

std::string metaValue(store::Db& db, const std::string& key) {
  store::Stmt st(db, "SELECT value FROM main.search_meta WHERE key = ?1");
  st.bind(1, key);
  return st.step() ? st.text(0) : std::string();
}

void setMeta(store::Db& db, const std::string& key, const std::string& value) {
  store::Stmt st(db, "INSERT INTO main.search_meta (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  st.bind(1, key).bind(2, value);
  st.run();
}

bool tableExists(store::Db& db, const std::string& schema, const std::string& name) {
  store::Stmt st(db, "SELECT 1 FROM " + schema + ".sqlite_master WHERE name = ?1");
  st.bind(1, name);
  return st.step();
}

Json hitOf(store::Stmt& st, int first) {
  return Json{{"id", st.text(first)},
              {"title", st.text(first + 1)},
              {"type", st.isNull(first + 2) ? Json() : Json(st.text(first + 2))},
              {"icon", st.isNull(first + 3) ? Json() : Json(st.text(first + 3))},
              {"updated_at", st.text(first + 4)}};
}

}  // namespace

std::string bodyText(const Json& doc) {
  std::string out;
  bool first = true;
  walkText(doc, out, first);
  return out;
}

std::string bodyTextOfStored(std::string_view stored) {
  Json doc = parseJsonOrDiscarded(stored);
  if (doc.is_string()) doc = parseJsonOrDiscarded(doc.get<std::string>());
  if (doc.is_discarded()) return {};
  return bodyText(doc);
}

bool subsequenceMatch(std::string_view query, std::string_view text) {
  if (query.empty()) return true;
  if (isAscii(query)) {
    // ASCII letters only meet ASCII letters once both are lower-cased, and no byte of a
    // longer UTF-8 sequence is ASCII: the bytes can be compared as they are.
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    std::size_t i = 0;
    for (char c : text)
      if (fold(c) == fold(query[i]) && ++i == query.size()) return true;
    return false;
  }
  const std::u16string q = toUtf16(lowerCase(query)), t = toUtf16(lowerCase(text));
  std::size_t i = 0;
  for (char16_t c : t)
    if (c == q[i] && ++i == q.size()) return true;
  return false;
}

std::optional<std::string> contentSnippet(std::string_view textUtf8, std::string_view queryUtf8) {
  const std::u16string text = toUtf16(textUtf8), query = toUtf16(queryUtf8);
  const std::u16string lowerText = toUtf16(lowerCase(textUtf8)), lowerQuery = toUtf16(lowerCase(queryUtf8));
  const std::size_t at = lowerText.find(lowerQuery);
  if (at == std::u16string::npos) return std::nullopt;
  const std::size_t start = at > 40 ? at - 40 : 0;
  const std::size_t end = std::min(text.size(), at + query.size() + 60);
  std::string out = start > 0 ? "\xE2\x80\xA6" : "";
  out += fromUtf16(std::u16string_view(text).substr(start, end > start ? end - start : 0));
  if (end < text.size()) out += "\xE2\x80\xA6";
  return out;
}

struct SearchIndex::TitleLists {
  // One row per live object; its texts lie one after another in `text` (id, title,
  // updated_at, type, icon). Two flat arrays rather than a record and a map entry per
  // object: a fresh process reads 50,000 titles into them in a few page faults.
  struct Row {
    std::uint32_t off = 0, idLen = 0, titleLen = 0, atLen = 0, typeLen = 0, iconLen = 0;
    bool hasType = false, hasIcon = false;
  };
  struct List {
    std::string text;
    std::vector<Row> rows;                  // in no order
    std::unordered_set<std::string> stale;  // written since the list was read
    bool read = false;
    std::size_t garbage = 0;  // bytes of `text` no row points at any more

    std::string_view field(const Row& r, std::uint32_t skip, std::uint32_t len) const {
      return std::string_view(text).substr(r.off + skip, len);
    }
    std::string_view id(const Row& r) const { return field(r, 0, r.idLen); }
    std::string_view title(const Row& r) const { return field(r, r.idLen, r.titleLen); }
    std::string_view updatedAt(const Row& r) const { return field(r, r.idLen + r.titleLen, r.atLen); }
    Json typeOf(const Row& r) const {
      return r.hasType ? Json(std::string(field(r, r.idLen + r.titleLen + r.atLen, r.typeLen))) : Json();
    }
    Json iconOf(const Row& r) const {
      return r.hasIcon ? Json(std::string(field(r, r.idLen + r.titleLen + r.atLen + r.typeLen, r.iconLen))) : Json();
    }

    // Columns: object_id, title, type, icon, updated_at.
    Row append(store::Stmt& st) {
      Row r;
      r.off = static_cast<std::uint32_t>(text.size());
      auto add = [&](std::string_view v) {
        text.append(v);
        return static_cast<std::uint32_t>(v.size());
      };
      r.idLen = add(st.textView(0));
      r.titleLen = add(st.textView(1));
      r.atLen = add(st.textView(4));
      r.hasType = !st.isNull(2);
      r.typeLen = r.hasType ? add(st.textView(2)) : 0;
      r.hasIcon = !st.isNull(3);
      r.iconLen = r.hasIcon ? add(st.textView(3)) : 0;
      if (text.size() > UINT32_MAX) throw std::length_error("titles of a workspace over 4 GB");
      return r;
    }
    std::size_t bytes(const Row& r) const { return std::size_t(r.idLen) + r.titleLen + r.atLen + r.typeLen + r.iconLen; }
  };
  std::unordered_map<std::string, List> lists;  // by workspace

  // The workspace's list, read whole when missing or when much was written since (a
  // written row is found by stepping through the rows, fine for a few).
  List& current(store::Db& db, const std::string& schema, const std::string& ws) {
    List& list = lists[ws];
    if (!list.read || list.stale.size() > 32 || list.garbage > list.text.size() / 2) {
      list.text.clear();  // the capacity is kept for the next reading
      list.rows.clear();
      list.stale.clear();
      list.garbage = 0;
      {
        // Sized first: growing the arrays as rows come would copy them and touch every
        // page twice.
        auto bytes = [](const char* col) { return std::string("ifnull(length(CAST(") + col + " AS BLOB)), 0)"; };
        store::Stmt size(db, "SELECT count(*), total(" + bytes("object_id") + " + " + bytes("title") + " + " +
                                 bytes("updated_at") + " + " + bytes("type") + " + " + bytes("icon") + ") FROM " +
                                 schema + ".search_docs INDEXED BY search_docs_ws WHERE workspace_id = ?1 AND live = 1");
        size.bind(1, ws);
        if (size.step()) {
          list.rows.reserve(static_cast<std::size_t>(size.int64(0)));
          list.text.reserve(static_cast<std::size_t>(size.real(1)));
        }
      }
      store::Stmt st(db, "SELECT object_id, title, type, icon, updated_at FROM " + schema +
                             ".search_docs INDEXED BY search_docs_ws WHERE workspace_id = ?1 AND live = 1");
      st.bind(1, ws);
      while (st.step()) list.rows.push_back(list.append(st));
      list.read = true;
      return list;
    }
    for (const std::string& id : list.stale) {
      auto at = std::find_if(list.rows.begin(), list.rows.end(), [&](const Row& r) { return list.id(r) == id; });
      if (at != list.rows.end()) {
        list.garbage += list.bytes(*at);
        *at = list.rows.back();
        list.rows.pop_back();
      }
      store::Stmt& st = db.prepared("SELECT object_id, title, type, icon, updated_at FROM " + schema +
                                    ".search_docs WHERE object_id = ?1 AND workspace_id = ?2 AND live = 1");
      st.bind(1, id).bind(2, ws);
      if (st.step()) list.rows.push_back(list.append(st));
      st.reset();
    }
    list.stale.clear();
    return list;
  }
};

SearchIndex::SearchIndex(SearchContext ctx) : titles_(std::make_unique<TitleLists>()), ctx_(std::move(ctx)) {}

void SearchIndex::forgetTitles(const std::optional<std::string>& ws) {
  if (ws) titles_->lists.erase(*ws);
  else titles_->lists.clear();
}

// The store it follows is closed first (the engine holds the index longer), so there is
// no observer to take back here.
SearchIndex::~SearchIndex() = default;

bool SearchIndex::memoryOnly(const std::string& ws) const {
  return (store_ && store_->readOnly()) || (ctx_.memoryOnly && ctx_.memoryOnly(ws));
}

std::string SearchIndex::schemaFor(const std::string& ws) const { return memoryOnly(ws) ? kMemorySchema : "main"; }

void SearchIndex::attach(store::LocalStore& store) {
  // A store that was replaced took its observers with it; the same store attached again
  // drops the earlier one.
  if (store_ == &store && observerHandle_) store.removeWriteObserver(observerHandle_);
  store_ = &store;
  memoryBuilt_.clear();
  forgetTitles(std::nullopt);
  diskComplete_ = false;
  store.withDb([&](store::Db& db) {
    store::Stmt attached(db, "SELECT 1 FROM pragma_database_list WHERE name = ?1");
    attached.bind(1, kMemorySchema);
    if (!attached.step()) db.exec(std::string("ATTACH DATABASE ':memory:' AS ") + kMemorySchema);
    createTables(db, kMemorySchema);
    if (!store.readOnly()) {
      if (tableExists(db, "main", "search_meta") && metaValue(db, "version") != kIndexVersion) dropTables(db);
      if (!tableExists(db, "main", "search_docs")) {
        db.exec("BEGIN IMMEDIATE");
        try {
          dropTables(db);
          createTables(db, "main");
          setMeta(db, "version", kIndexVersion);
          setMeta(db, "complete", "0");
          db.exec("COMMIT");
        } catch (...) {
          db.exec("ROLLBACK");
          throw;
        }
      }
      // An index made before bodies waited for the next search has no list of them yet.
      if (!tableExists(db, "main", "search_pending")) createTables(db, "main");
      diskComplete_ = metaValue(db, "complete") == "1";
    }
  });
  observerHandle_ = store.addWriteObserver(
      [this](const std::string& name, const Json& key, const Json* record, const Json*) { observe(name, key, record); }, {});
}

bool SearchIndex::diskIndexComplete() {
  bool complete = false;
  store_->withDb([&](store::Db&) { complete = diskComplete_; });
  return complete;
}

void SearchIndex::observe(const std::string& name, const Json& key, const Json* record) {
  if (name != "objects" && name != "content" && !name.empty()) return;
  // Runs with the store's connection held, inside the writer's transaction.
  store_->withDb([&](store::Db& db) {
    if (name == "objects") {
      if (key.is_null()) {
        // The whole store was cleared: start again from the records.
        db.exec("DELETE FROM main.search_docs");
        db.exec(std::string("DELETE FROM ") + kMemorySchema + ".search_docs");
        setMeta(db, "complete", "0");
        diskComplete_ = false;
        memoryBuilt_.clear();
        forgetTitles(std::nullopt);
        return;
      }
      onObject(db, key, record);
    } else if (name == "content") {
      if (key.is_null()) {
        for (const std::string s : {std::string("main"), std::string(kMemorySchema)}) {
          db.exec("UPDATE " + s + ".search_docs SET body = '' WHERE body <> ''");
          db.exec("DELETE FROM " + s + ".search_pending");
        }
        return;
      }
      // A long body waits for the next search (see notePending); the rest follow at once,
      // as a pull of thousands of ordinary bodies should leave no work to a search.
      const Json* text = nullptr;
      if (record)
        if (auto c = record->find("content"); c != record->end() && c->is_string()) text = &*c;
      if (text && text->get_ref<const std::string&>().size() >= kPendingBytes) {
        notePending(db, key);
        return;
      }
      onBody(db, key, record);
      const std::string id = key.is_string() ? key.get<std::string>() : key.dump();
      for (const std::string s : {std::string("main"), std::string(kMemorySchema)}) {
        store::Stmt& st = db.prepared("DELETE FROM " + s + ".search_pending WHERE object_id = ?1");
        st.bind(1, id);
        st.run();
      }
    } else if (name.empty() && key.is_string()) {
      forgetTitles(key.get<std::string>());
      for (std::string s : {std::string("main"), std::string(kMemorySchema)}) {
        store::Stmt st(db, "DELETE FROM " + s + ".search_docs WHERE workspace_id = ?1");
        st.bind(1, key.get<std::string>());
        st.run();
      }
    }
  });
}

void SearchIndex::onObject(store::Db& db, const Json& key, const Json* record) {
  const std::string id = key.is_string() ? key.get<std::string>() : key.dump();
  for (auto& [ws, list] : titles_->lists) list.stale.insert(id);
  if (!record) {
    for (std::string s : {std::string("main"), std::string(kMemorySchema)}) {
      store::Stmt& st = db.prepared("DELETE FROM " + s + ".search_docs WHERE object_id = ?1");
      st.bind(1, id);
      st.run();
    }
    return;
  }
  const std::string ws = str(*record, "workspace_id");
  const std::string schema = schemaFor(ws);
  const std::string other = schema == "main" ? kMemorySchema : "main";
  // An object that moved between a plain and an encrypted workspace leaves the other index.
  if (other == "main" || !memoryBuilt_.empty()) {
    store::Stmt& del = db.prepared("DELETE FROM " + other + ".search_docs WHERE object_id = ?1");
    del.bind(1, id);
    del.run();
  }
  if (schema != "main" && !memoryBuilt_.count(ws)) return;  // built in full on its first search
  const bool live = !truthy(*record, "is_deleted") && !truthy(*record, "is_template");
  store::Stmt& st = db.prepared("INSERT INTO " + schema +
                         ".search_docs (object_id, workspace_id, live, updated_at, title, type, icon) VALUES "
                         "(?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(object_id) DO UPDATE SET workspace_id = "
                         "excluded.workspace_id, live = excluded.live, updated_at = excluded.updated_at, title = "
                         "excluded.title, type = excluded.type, icon = excluded.icon");
  st.bind(1, id).bind(2, ws).bind(3, live ? 1 : 0).bind(4, str(*record, "updated_at")).bind(5, str(*record, "title"));
  auto type = record->find("type");
  if (type != record->end() && type->is_string()) st.bind(6, type->get_ref<const std::string&>()); else st.bindNull(6);
  auto icon = record->find("icon");
  if (icon != record->end() && icon->is_string()) st.bind(7, icon->get_ref<const std::string&>()); else st.bindNull(7);
  st.run();
}

std::string SearchIndex::workspaceOf(store::Db& db, const std::string& id) {
  std::string ws;
  store::Stmt& st = db.prepared("SELECT workspace_id FROM main.objects WHERE id = ?1");
  st.bind(1, id);
  if (st.step() && !st.isNull(0)) ws = st.text(0);
  st.reset();  // kept prepared: must not hold its read open
  return ws;
}

void SearchIndex::notePending(store::Db& db, const Json& key) {
  // A body's text reaches the index before the next search reads it, not in the save:
  // indexing a long page's trigrams (and those of the text it replaces) took several
  // times the rest of the save. The note is written in the writer's transaction, so a
  // save that rolls back leaves nothing to do.
  const std::string id = key.is_string() ? key.get<std::string>() : key.dump();
  const std::string ws = workspaceOf(db, id);
  const std::string schema = schemaFor(ws);
  if (schema != "main" && !memoryBuilt_.count(ws)) return;  // built in full on its first search
  store::Stmt& st = db.prepared("INSERT INTO " + schema + ".search_pending (object_id) VALUES (?1) ON CONFLICT DO NOTHING");
  st.bind(1, id);
  st.run();
}

void SearchIndex::indexPending(store::Db& db, const std::string& schema) {
  if (store_->readOnly()) return;  // nothing was written since it opened
  std::vector<std::string> ids;
  {
    store::Stmt st(db, "SELECT object_id FROM " + schema + ".search_pending");
    while (st.step()) ids.push_back(st.text(0));
  }
  if (ids.empty()) return;
  store_->transaction([&] {
    for (const auto& id : ids) {
      std::optional<Json> body;
      {
        store::Stmt& st = db.prepared("SELECT data FROM main.content WHERE object_id = ?1");
        st.bind(1, id);
        if (st.step()) body = bodyRecordOfText(st.textView(0));
        st.reset();
      }
      bool listed = false;
      if (!body) {
        store::Stmt& st = db.prepared("SELECT 1 FROM " + schema + ".search_docs WHERE object_id = ?1");
        st.bind(1, id);
        listed = st.step();
        st.reset();
      }
      // A body removed with its object (a deleted workspace) leaves no row to empty.
      if (body || listed) onBody(db, Json(id), body ? &*body : nullptr);
      store::Stmt& del = db.prepared("DELETE FROM " + schema + ".search_pending WHERE object_id = ?1");
      del.bind(1, id);
      del.run();
    }
  });
}

void SearchIndex::onBody(store::Db& db, const Json& key, const Json* record) {
  const std::string id = key.is_string() ? key.get<std::string>() : key.dump();
  const std::string ws = workspaceOf(db, id);
  const std::string schema = schemaFor(ws);
  if (schema != "main" && !memoryBuilt_.count(ws)) return;
  std::string text;
  std::vector<std::string_view> texts;
  const std::string* plain = nullptr;
  if (record) {
    if (auto c = record->find("content"); c != record->end() && c->is_string()) plain = &c->get_ref<const std::string&>();
  }
  if (plain && !model::isEnvelope(*plain) && document::isStoredForm(*plain, &texts)) {
    // A body as saves store it is read without a tree: a long page's is megabytes.
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i) text += ' ';
      if (texts[i].find('\\') == std::string_view::npos)
        text += texts[i];
      else
        text += document::unescapeStored(texts[i]);
    }
  } else if (record) {
    std::string stored = str(*record, "content");
    Json wrapped;
    if (!model::isEnvelope(stored)) {
      // An envelope may also arrive wrapped in a JSON object by an older version.
      wrapped = parseJsonOrDiscarded(stored);
      if (wrapped.is_object() && wrapped.contains(model::kEnvelopePrefix) && wrapped[model::kEnvelopePrefix].is_string())
        stored = wrapped[model::kEnvelopePrefix].get<std::string>();
    }
    if (model::isEnvelope(stored)) {
      // Plaintext of an encrypted body goes to the in-memory index only.
      if (schema != "main" && ctx_.decrypt) {
        if (auto plain = ctx_.decrypt(ws, id, stored)) text = bodyTextOfStored(*plain);
      }
    } else if (!wrapped.is_discarded()) {
      if (wrapped.is_string()) wrapped = parseJsonOrDiscarded(wrapped.get<std::string>());
      text = bodyText(wrapped);
    }
  }
  store::Stmt& st = db.prepared("INSERT INTO " + schema +
                         ".search_docs (object_id, workspace_id, body) VALUES (?1, ?2, ?3) ON CONFLICT(object_id) DO "
                         "UPDATE SET body = excluded.body WHERE body <> excluded.body");
  st.bind(1, id).bind(2, ws).bind(3, text);
  st.run();
}

void SearchIndex::fill(store::Db& db, const std::string& schema, const std::optional<std::string>& ws) {
  if (ws) {
    store::Stmt del(db, "DELETE FROM " + schema + ".search_docs WHERE workspace_id = ?1");
    del.bind(1, *ws);
    del.run();
    store::Stmt pending(db, "DELETE FROM " + schema +
                                ".search_pending WHERE object_id IN (SELECT id FROM main.objects WHERE workspace_id = ?1)");
    pending.bind(1, *ws);
    pending.run();
  } else {
    db.exec("DELETE FROM " + schema + ".search_docs");
    db.exec("DELETE FROM " + schema + ".search_pending");
  }
  forgetTitles(ws);
  const bool wasBuilt = ws && memoryBuilt_.count(*ws);
  if (ws && schema != "main") memoryBuilt_.insert(*ws);
  try {
    {
      store::Stmt st(db, std::string("SELECT id, data FROM main.objects") + (ws ? " WHERE workspace_id = ?1" : ""));
      if (ws) st.bind(1, *ws);
      while (st.step()) {
        const Json rec = parseJsonOrDiscarded(st.textView(1));
        if (!rec.is_object()) continue;
        // The whole-disk fill leaves encrypted workspaces to their in-memory index.
        if (!ws && memoryOnly(str(rec, "workspace_id"))) continue;
        onObject(db, Json(st.text(0)), &rec);
      }
    }
    store::Stmt st(db, std::string("SELECT c.object_id, c.data FROM main.content c JOIN main.objects o ON o.id = "
                                   "c.object_id") +
                           (ws ? " WHERE o.workspace_id = ?1" : ""));
    if (ws) st.bind(1, *ws);
    while (st.step()) {
      const Json rec = parseJsonOrDiscarded(st.textView(1));
      if (!rec.is_object()) continue;
      onBody(db, Json(st.text(0)), &rec);
    }
  } catch (...) {
    if (ws && schema != "main" && !wasBuilt) memoryBuilt_.erase(*ws);
    throw;
  }
}

void SearchIndex::rebuild(const std::optional<std::string>& ws) {
  const bool readOnly = store_->readOnly();
  auto run = [&] {
    store_->withDb([&](store::Db& db) {
      if (ws && memoryOnly(*ws)) {
        fill(db, kMemorySchema, ws);
      } else if (!readOnly) {
        fill(db, "main", ws);
        if (!ws) {
          setMeta(db, "complete", "1");
          diskComplete_ = true;
        }
      }
    });
  };
  if (readOnly) run(); else store_->transaction(run);
}

void SearchIndex::dropWorkspace(const std::string& ws) {
  store_->withDb([&](store::Db& db) {
    store::Stmt st(db, std::string("DELETE FROM ") + kMemorySchema + ".search_docs WHERE workspace_id = ?1");
    st.bind(1, ws);
    st.run();
    memoryBuilt_.erase(ws);
    forgetTitles(ws);
  });
}

void SearchIndex::ensureReady(const std::string& ws) {
  if (memoryOnly(ws)) {
    if (!memoryBuilt_.count(ws)) rebuild(ws);
  } else if (!diskComplete_) {
    rebuild(std::nullopt);
  }
}

Json SearchIndex::search(const std::string& ws, const std::string& query, const SearchOptions& options) {
  Json result{{"query", query}, {"titles", Json::array()}, {"content", Json::array()}, {"cancelled", false},
              {"indexServed", false}};
  if (query.empty()) return result;
  auto cancelled = [&] { return options.cancelled && options.cancelled(); };
  store_->withDb([&](store::Db& db) {
    ensureReady(ws);
    const std::string schema = schemaFor(ws);
    indexPending(db, schema);
    std::set<std::string> listed;
    if (options.titleLimit > 0) {
      const TitleLists::List& list = titles_->current(db, schema, ws);
      std::vector<const TitleLists::Row*> found;
      std::size_t n = 0;
      for (const auto& row : list.rows) {
        if ((++n & 4095) == 0 && cancelled()) {
          result["cancelled"] = true;
          return;
        }
        if (subsequenceMatch(query, list.title(row))) found.push_back(&row);
      }
      // Most recently updated first, as the index orders them.
      auto later = [&](const TitleLists::Row* a, const TitleLists::Row* b) {
        const auto ua = list.updatedAt(*a), ub = list.updatedAt(*b);
        return ua != ub ? ua > ub : list.id(*a) > list.id(*b);
      };
      const std::size_t keep = std::min(found.size(), options.titleLimit);
      std::partial_sort(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(keep), found.end(), later);
      for (std::size_t i = 0; i < keep; ++i) {
        const auto& row = *found[i];
        listed.emplace(list.id(row));
        result["titles"].push_back(Json{{"id", std::string(list.id(row))},
                                        {"title", std::string(list.title(row))},
                                        {"type", list.typeOf(row)},
                                        {"icon", list.iconOf(row)},
                                        {"updated_at", std::string(list.updatedAt(row))}});
      }
    }
    if (options.contentLimit == 0) return;
    // Bodies are read in order until enough are found. A query found in many bodies ends
    // within the first rows; for the rest, three or more ASCII characters ask the trigram
    // index for the bodies that could hold them (its case folding covers ASCII's), each
    // still checked exactly. Shorter or non-ASCII queries keep reading in order.
    const bool indexable = utf16Length(query) >= 3 && isAscii(query);
    const std::string lowerQuery = lowerCase(query);
    const bool asciiQuery = isAscii(query);
    store::Stmt row(db, "SELECT object_id, title, type, icon, updated_at, body FROM " + schema +
                            ".search_docs WHERE rowid = ?1");
    std::size_t n = 0;
    std::string lastAt, lastId;
    // Returns false when the search was cancelled.
    auto consider = [&](std::int64_t rowid) {
      if ((++n & 63) == 0 && cancelled()) {
        result["cancelled"] = true;
        return false;
      }
      row.bind(1, rowid);
      if (row.step()) {
        lastId = row.text(0);
        lastAt = row.text(4);
        const std::string_view body = row.textView(5);
        if (!listed.count(lastId) && containsIgnoringCase(body, query, lowerQuery, asciiQuery)) {
          if (auto snippet = contentSnippet(body, query)) {
            Json hit = hitOf(row, 0);
            hit["snippet"] = *snippet;
            result["content"].push_back(std::move(hit));
          }
        }
      }
      row.reset();
      return true;
    };
    auto enough = [&] { return result["content"].size() >= options.contentLimit; };
    const std::size_t kReadFirst = options.readFirst;
    {
      store::Stmt st(db, "SELECT rowid FROM " + schema +
                             ".search_docs INDEXED BY search_docs_ws WHERE workspace_id = ?1 AND live = 1 ORDER BY "
                             "updated_at DESC, object_id DESC" + (indexable ? " LIMIT " + std::to_string(kReadFirst) : ""));
      st.bind(1, ws);
      std::size_t read = 0;
      while (!enough() && st.step()) {
        ++read;
        if (!consider(st.int64(0))) return;
      }
      if (enough() || !indexable || read < kReadFirst) return;
    }
    result["indexServed"] = true;
    const bool after = kReadFirst > 0;  // continues after the last row read
    store::Stmt st(db, "SELECT rowid FROM " + schema +
                           ".search_docs INDEXED BY search_docs_ws WHERE workspace_id = ?1 AND live = 1 AND " +
                           (after ? "(updated_at, object_id) < (?3, ?4) AND " : "") + "rowid IN (SELECT rowid FROM " +
                           schema + ".search_fts WHERE search_fts MATCH ?2) ORDER BY updated_at DESC, object_id DESC");
    st.bind(1, ws).bind(2, ftsPhrase(query));
    if (after) st.bind(3, lastAt).bind(4, lastId);
    while (!enough() && st.step())
      if (!consider(st.int64(0))) return;
  });
  return result;
}

}  // namespace quorel::search
