#include "core/explorer/explorer.hpp"

#include <algorithm>
#include <cmath>
#include <list>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/base/base64.hpp"
#include "core/base/js_json.hpp"
#include "core/base/json.hpp"
#include "core/base/json_members.hpp"
#include "core/base/utf16.hpp"
#include "core/explorer/previews.hpp"
#include "core/explorer/text_order.hpp"
#include "core/model/listing.hpp"
#include "core/model/object_model.hpp"
#include "core/store/object_write_notes.hpp"
#include "core/store/local_store.hpp"
#include "core/store/schema.hpp"
#include "core/store/settings_store.hpp"
#include "core/store/sqlite.hpp"
#include "core/tasks/statuses.hpp"
#include "core/tasks/task_fields.hpp"

namespace quorel::explorer {

namespace {

// A cell value with its lower case, order key and number, made when first asked for.
struct Cell {
  std::string text;
  mutable std::string lower, key;
  mutable std::optional<double> number;
  mutable bool hasLower = false, hasKey = false, hasNumber = false;

  Cell() = default;
  explicit Cell(std::string t) : text(std::move(t)) {}
  const std::string& lowered() const {
    if (!hasLower) lower = lowerText(text), hasLower = true;
    return lower;
  }
  const std::string& ordered() const {
    if (!hasKey) key = orderKey(text), hasKey = true;
    return key;
  }
  const std::optional<double>& numeric() const {
    if (!hasNumber) number = text.empty() ? std::nullopt : jsNumber(text), hasNumber = true;
    return number;
  }
};
const Cell kEmpty;

// One text per slot, each distinct text held once: a filter judges each distinct text
// once, a sort ranks the distinct texts once, and a summary's "unique" counts codes.
struct Column {
  std::vector<std::uint32_t> codes;  // slot -> value; 0 or past the end: no value
  std::vector<Cell> values;          // values[0] is the empty text
  std::unordered_map<std::string, std::uint32_t> byText;
  size_t live = 0;                   // slots with a value

  Column() : values(1) {}
  std::uint32_t code(std::uint32_t slot) const { return slot < codes.size() ? codes[slot] : 0; }
  const Cell& at(std::uint32_t slot) const { return values[code(slot)]; }

  std::uint32_t intern(std::string text) {
    if (text.empty()) return 0;
    auto it = byText.find(text);
    if (it != byText.end()) return it->second;
    const auto c = static_cast<std::uint32_t>(values.size());
    byText.emplace(text, c);
    values.emplace_back(std::move(text));
    return c;
  }
  void set(std::uint32_t slot, std::string text) {
    const std::uint32_t c = intern(std::move(text));
    if (slot >= codes.size()) {
      if (!c) return;
      codes.resize(slot + 1, 0);
    }
    live += (c != 0) - (codes[slot] != 0);
    codes[slot] = c;
    // Texts no slot holds any more pile up under edits: start afresh when they outnumber
    // the live ones.
    if (values.size() > 4096 && values.size() > 2 * live + 1024) compact();
  }
  void compact() {
    Column fresh;
    fresh.codes.assign(codes.size(), 0);
    for (size_t i = 0; i < codes.size(); ++i)
      if (codes[i]) fresh.codes[i] = fresh.intern(values[codes[i]].text);
    fresh.live = live;
    *this = std::move(fresh);
  }
};

struct Row {
  std::string id, type;
  bool hasCreated = false, hasUpdated = false, deleted = false, tmpl = false, gone = false;
};

// A sort order of every slot of a table, ascending, kept between calls. Writes note the
// slots they touched; the next use takes those out and merges them back in at their new
// places.
struct Order {
  std::vector<std::uint32_t> slots;
  std::vector<std::uint32_t> stale;
  bool built = false;
};

// One workspace's objects and property cells, in memory.
struct Table {
  std::string ws;
  std::vector<Row> rows;
  std::unordered_map<std::string, std::uint32_t> slots;
  Column title, created, updated;
  std::unordered_map<std::string, Column> props;  // property key -> column
  std::unordered_set<std::string> loaded;          // the property keys read so far
  std::unordered_map<std::string, Order> orders;  // sort key -> kept order
  std::int64_t dataVersion = -1;

  const Column* column(const std::string& key) const {
    auto c = props.find(key);
    return c == props.end() ? nullptr : &c->second;
  }
  const Cell& prop(const std::string& key, std::uint32_t slot) const {
    const Column* c = column(key);
    return c ? c->at(slot) : kEmpty;
  }
  std::optional<std::uint32_t> slotOf(std::string_view id) const {
    auto it = slots.find(std::string(id));
    if (it == slots.end() || rows[it->second].gone) return std::nullopt;
    return it->second;
  }
  // A write touched the slot's record (`key` empty) or its property row `key`.
  void touched(std::uint32_t slot, const std::string& key) {
    for (auto& [sortKey, order] : orders) {
      if (!order.built) continue;
      if (!key.empty() && sortKey != key && !(sortKey == "labels" && key == "tags")) continue;
      order.stale.push_back(slot);
      // Past a quarter of the table, sorting afresh is as cheap as merging.
      if (order.stale.size() > rows.size() / 4 + 64) order = Order();
    }
  }
};

// The cell text of a property row: "true"/"false" for a boolean row, else the first
// present of text, number, boolean and date.
std::string propertyText(std::string_view valueType, const std::optional<std::string_view>& text,
                         const std::optional<std::string>& num, const std::optional<bool>& flag,
                         const std::optional<std::string_view>& date) {
  if (valueType == "boolean" || valueType == "checkbox") return flag.value_or(false) ? "true" : "false";
  if (text) return std::string(*text);
  if (num) return *num;
  if (flag) return *flag ? "true" : "false";
  if (date) return std::string(*date);
  return {};
}

// A stored number as the page shows it (String(value)): synced rows may hold the number
// as text, which the page shows as it stands.
std::optional<std::string> numberText(const Json& v) {
  if (v.is_number()) return jsNumberToString(v.get<double>());
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return std::nullopt;
}

// The cell text of a property row read from a statement: value_type, value_text,
// value_num, value_date and value_bool from column `at` on.
std::string rowText(store::Stmt& st, int at) {
  auto opt = [&](int c) -> std::optional<std::string_view> {
    if (st.isNull(c)) return std::nullopt;
    return st.textView(c);
  };
  std::optional<std::string> num;
  if (!st.isNull(at + 2)) num = numberText(st.json(at + 2));
  std::optional<bool> flag;
  if (!st.isNull(at + 4)) flag = st.int64(at + 4) != 0;
  const std::string_view type = st.isNull(at) ? std::string_view() : st.textView(at);
  return propertyText(type, opt(at + 1), num, flag, opt(at + 3));
}

int priorityRank(const std::string& lower) {
  if (lower == "urgent") return 4;
  if (lower == "high") return 3;
  if (lower == "medium") return 2;
  if (lower == "low") return 1;
  return 0;
}
int statusRank(const std::string& lower) {
  if (lower == "done") return 5;
  if (lower == "blocked") return 4;
  if (lower == "in progress") return 3;
  if (lower == "todo") return 2;
  if (lower == "backlog") return 1;
  return 0;
}

std::string cursorText(const std::string& value, const std::string& id) {
  return base64Encode(jsStringify(Json::array({value, id})));
}

std::optional<std::pair<std::string, std::string>> decodeCursor(const std::optional<std::string>& cursor) {
  if (!cursor) return std::nullopt;
  auto raw = base64Decode(*cursor);
  if (!raw) return std::nullopt;
  auto c = parseJsonOrDiscarded(*raw);
  if (!c.is_array() || c.size() != 2 || !c[0].is_string() || !c[1].is_string()) return std::nullopt;
  return std::make_pair(c[0].get<std::string>(), c[1].get<std::string>());
}

std::string idsJson(const std::vector<std::string>& ids) {
  Json a = Json::array();
  for (const auto& id : ids) a.push_back(id);
  return jsStringify(a);
}

constexpr size_t kMaxWindow = 5000;
constexpr size_t kReadValuesAheadAt = 5000;
constexpr size_t kMaxTables = 4;

}  // namespace

// ---- arguments ----

ObjectSet ObjectSet::fromArgs(const Json& a) {
  ObjectSet s;
  s.workspaceId = a.value("workspaceId", std::string());
  if (auto t = a.find("type"); t != a.end() && t->is_string()) s.type = t->get<std::string>();
  if (auto t = a.find("includeTemplates"); t != a.end() && t->is_boolean()) s.includeTemplates = t->get<bool>();
  if (auto t = a.find("spaceId"); t != a.end() && t->is_string() && !t->get_ref<const std::string&>().empty())
    s.spaceId = t->get<std::string>();
  if (auto t = a.find("search"); t != a.end() && t->is_string()) s.search = lowerText(trimJs(t->get_ref<const std::string&>()));
  if (auto f = a.find("filters"); f != a.end() && f->is_array()) {
    for (const auto& e : *f) {
      if (!e.is_object()) continue;
      auto text = [&](const char* k) -> std::optional<std::string> {
        auto it = e.find(k);
        if (it == e.end()) return std::nullopt;
        if (it->is_string()) return it->get<std::string>();
        if (it->is_boolean() || it->is_number()) return jsString(*it);
        return std::nullopt;
      };
      const auto key = text("key"), op = text("op"), value = text("value");
      if (!key || key->empty() || !op || !value) continue;
      if (*op != "contains" && *op != "eq" && *op != "before" && *op != "after") continue;
      s.filters.push_back({*key, *op, *value});
    }
  }
  return s;
}

WindowQuery WindowQuery::fromArgs(const Json& a) {
  WindowQuery q;
  q.set = ObjectSet::fromArgs(a);
  if (auto s = a.find("sort"); s != a.end() && s->is_object()) {
    auto k = s->find("key");
    if (k != s->end() && k->is_string() && !k->get_ref<const std::string&>().empty()) {
      q.sortKey = k->get<std::string>();
      auto d = s->find("dir");
      q.desc = !(d != s->end() && d->is_string() && d->get_ref<const std::string&>() == "asc");
    }
  }
  if (auto l = a.find("limit"); l != a.end() && l->is_number()) q.limit = l->get<double>();
  if (auto c = a.find("cursor"); c != a.end() && c->is_string()) q.cursor = c->get<std::string>();
  if (auto t = a.find("withTotal"); t != a.end() && t->is_boolean()) q.withTotal = t->get<bool>();
  return q;
}

// ---- the tables ----

struct Explorer::Impl : std::enable_shared_from_this<Explorer::Impl> {
  std::function<store::LocalStore&()> store;
  store::SettingsStore* settings = nullptr;
  std::mutex mu;
  std::list<std::unique_ptr<Table>> tables;  // most recently used first
  long builds = 0;
  // The objects this process wrote since the last call. They are read again from the
  // store before a call is answered: applying writes as they happen would keep a write
  // whose transaction then rolled back.
  store::ObjectWriteNotes notes{[](const std::string&) { return true; }};

  // Runs fn with the store's connection held (no writer between its writes and its
  // commit), then this object's lock, the tables brought up to date.
  template <typename Fn>
  void locked(Fn&& fn) {
    auto& s = store();
    s.withDb([&](store::Db& db) {
      std::lock_guard lock(mu);
      catchUp(s, db);
      fn(s, db);
    });
  }

  // Past this many objects written at once (an import, a pull), building afresh on the
  // next use costs less than reading each again.
  static constexpr size_t kRereadAtMost = 2000;

  void catchUp(store::LocalStore& s, store::Db& db) {
    store::ObjectWriteNotes::Taken taken = notes.take(s);
    if (taken.everything || taken.objects.size() > kRereadAtMost) {
      // A store opened anew, cleared, or a workspace's data deleted.
      tables.clear();
      return;
    }
    if (tables.empty()) return;
    try {
      for (const auto& id : taken.objects) reread(db, id);
    } catch (...) {
      tables.clear();
      throw;
    }
  }

  // One object as the store holds it now, into every table: its record's fields and the
  // cells of the columns each table has read.
  void reread(store::Db& db, const std::string& id) {
    std::optional<std::string> ws;
    std::string type;
    std::optional<std::string> title, created, updated;
    bool deleted = false, tmpl = false;
    {
      store::Stmt st(db, std::string("SELECT workspace_id, type, title, created_at, updated_at, COALESCE(is_deleted, 0) != 0, ") +
                             store::kTemplateRowSql + " FROM objects WHERE id = ?1");
      st.bind(1, id);
      if (st.step()) {
        auto text = [&](int c) -> std::optional<std::string> {
          if (st.isNull(c)) return std::nullopt;
          return st.text(c);
        };
        ws = text(0).value_or("");
        type = text(1).value_or("");
        title = text(2), created = text(3), updated = text(4);
        deleted = st.int64(5) != 0;
        tmpl = st.int64(6) != 0;
      }
    }
    std::optional<std::unordered_map<std::string, std::string>> cells;  // read when a table needs them
    for (auto& t : tables) {
      auto it = t->slots.find(id);
      if (!ws || *ws != t->ws) {
        if (it != t->slots.end() && !t->rows[it->second].gone) {
          t->rows[it->second].gone = true;  // removed, or moved to another workspace
          t->touched(it->second, {});
        }
        continue;
      }
      if (it == t->slots.end()) {
        it = t->slots.emplace(id, static_cast<std::uint32_t>(t->rows.size())).first;
        t->rows.emplace_back();
        t->rows.back().id = id;
      }
      const std::uint32_t slot = it->second;
      Row& r = t->rows[slot];
      r.type = type;
      r.hasCreated = created.has_value();
      r.hasUpdated = updated.has_value();
      r.deleted = deleted;
      r.tmpl = tmpl;
      r.gone = false;
      t->title.set(slot, title.value_or(""));
      t->created.set(slot, created.value_or(""));
      t->updated.set(slot, updated.value_or(""));
      if (!t->loaded.empty() && !cells) {
        cells.emplace();
        // Encrypted-only rows read as empty, as when a column is first read.
        store::Stmt st(db,
                       "SELECT key, value_type, value_text, value_num, value_date, value_bool, encrypted_value_text IS NOT NULL "
                       "FROM properties WHERE object_id = ?1");
        st.bind(1, id);
        while (st.step())
          if (!st.isNull(0)) (*cells)[st.text(0)] = st.int64(6) ? std::string() : rowText(st, 1);
      }
      for (const auto& key : t->loaded) {
        const auto c = cells->find(key);
        t->props[key].set(slot, c == cells->end() ? std::string() : c->second);
      }
      t->touched(slot, {});
    }
  }

  Table* find(const std::string& ws) {
    for (auto it = tables.begin(); it != tables.end(); ++it)
      if ((*it)->ws == ws) {
        tables.splice(tables.begin(), tables, it);
        return tables.front().get();
      }
    return nullptr;
  }

  // The workspace's table with the property columns `keys` in it: built or rebuilt when
  // missing or when another connection wrote, the columns read when first asked for.
  Table& table(store::Db& db, const std::string& ws, const std::vector<std::string>& keys) {
    const std::int64_t version = db.scalarInt("PRAGMA data_version");
    Table* t = find(ws);
    if (!t || t->dataVersion != version) {
      if (t) tables.pop_front();
      auto fresh = std::make_unique<Table>();
      fresh->ws = ws;
      fresh->dataVersion = version;
      load(db, *fresh);
      ++builds;
      tables.push_front(std::move(fresh));
      while (tables.size() > kMaxTables) tables.pop_back();
      t = tables.front().get();
    }
    loadColumns(db, *t, keys);
    return *t;
  }

  // The property keys a column key's cells are made from.
  static void addKeysOf(const std::string& name, std::vector<std::string>& out) {
    if (name == "title" || name == "created_at" || name == "updated_at") return;
    if (name == "__space") out.push_back("space_id");
    else if (name == "__collections") out.push_back("collection_ids");
    else if (name == "labels") out.push_back("tags"), out.push_back("labels");
    else out.push_back(name);
  }
  static std::vector<std::string> keysOf(const ObjectSet& s) {
    std::vector<std::string> out;
    for (const auto& f : s.filters) addKeysOf(f.key, out);
    if (s.spaceId) out.push_back("space_id");
    return out;
  }

  // Reads index pages only: the records, the largest part of the file, stay unread
  // (a fresh process would otherwise read all of them from disk). Objects come from the
  // (workspace, type, title) index, their timestamps from the timestamp indexes, the few
  // trashed objects and templates from their partial indexes.
  void load(store::Db& db, Table& t) {
    // In a fresh process these pages come from disk: asked for together, they arrive in a
    // fraction of the time the reads one after another take.
    std::vector<std::jthread> ahead;
    for (const char* index : {"objects._index_ws_type_title", "objects._index_ws_created", "objects._index_ws_updated"})
      ahead.push_back(store::readTreeAhead(db, index));
    {
      store::Stmt st(db, "SELECT id, type, title FROM objects INDEXED BY \"objects._index_ws_type_title\" WHERE workspace_id = ?1");
      st.bind(1, t.ws);
      while (st.step()) {
        const auto slot = static_cast<std::uint32_t>(t.rows.size());
        Row r;
        r.id = st.text(0);
        r.type = st.isNull(1) ? std::string() : st.text(1);
        if (!st.isNull(2)) t.title.set(slot, st.text(2));
        t.slots.emplace(r.id, slot);
        t.rows.push_back(std::move(r));
      }
    }
    for (const char* field : {"created", "updated"}) {
      const bool created = field[0] == 'c';
      store::Stmt st(db, std::string("SELECT id, ") + field + "_at FROM objects INDEXED BY \"objects._index_ws_" + field +
                             "\" WHERE workspace_id = ?1");
      st.bind(1, t.ws);
      Column& column = created ? t.created : t.updated;
      while (st.step()) {
        if (st.isNull(1)) continue;
        auto it = t.slots.find(std::string(st.textView(0)));
        if (it == t.slots.end()) continue;
        (created ? t.rows[it->second].hasCreated : t.rows[it->second].hasUpdated) = true;
        column.set(it->second, st.text(1));
      }
    }
    {
      store::Stmt st(db,
                     "SELECT id, is_deleted FROM objects INDEXED BY \"objects._trashed\" WHERE workspace_id = ?1 AND "
                     "COALESCE(is_deleted, 0) != 0");
      st.bind(1, t.ws);
      while (st.step())
        if (auto it = t.slots.find(st.text(0)); it != t.slots.end()) t.rows[it->second].deleted = st.int64(1) != 0;
    }
    {
      store::Stmt st(db,
                     std::string("SELECT id FROM objects INDEXED BY \"objects._template_rows\" WHERE workspace_id = ?1 AND ") +
                         store::kTemplateRowSql);
      st.bind(1, t.ws);
      while (st.step())
        if (auto it = t.slots.find(st.text(0)); it != t.slots.end()) t.rows[it->second].tmpl = true;
    }
  }

  // Reads the property columns of `keys` not in the table yet, in one pass over the values
  // index (its pages alone: encrypted-only rows, which read as empty, are few and known
  // first from their own index). Only the keys a call needs are read: the work per row,
  // not the reading, was most of building a table of every column.
  void loadColumns(store::Db& db, Table& t, const std::vector<std::string>& keys) {
    Json wanted = Json::array();
    for (const auto& k : keys)
      if (t.loaded.insert(k).second) wanted.push_back(k);
    if (wanted.empty()) return;
    try {
      readColumns(db, t, wanted);
    } catch (...) {
      // Half read: those columns are read afresh next time.
      for (const auto& k : wanted) t.loaded.erase(k.get<std::string>()), t.props.erase(k.get<std::string>());
      throw;
    }
  }

  void readColumns(store::Db& db, Table& t, const Json& wanted) {
    std::jthread ahead;
    if (t.rows.size() >= kReadValuesAheadAt) ahead = store::readTreeAhead(db, "properties._values");
    std::unordered_set<std::string> encrypted;
    {
      store::Stmt st(db,
                     "SELECT object_id, key FROM properties INDEXED BY \"properties._encrypted\" WHERE encrypted_value_text IS NOT "
                     "NULL AND key IN (SELECT value FROM json_each(?1))");
      st.bind(1, jsStringify(wanted));
      while (st.step()) encrypted.insert(st.text(0) + '\x1f' + (st.isNull(1) ? std::string() : st.text(1)));
    }
    store::Stmt st(db,
                   "SELECT p.object_id, p.key, p.value_type, p.value_text, p.value_num, p.value_date, p.value_bool "
                   "FROM properties p INDEXED BY \"properties._values\" WHERE p.key IN (SELECT value FROM json_each(?1))");
    st.bind(1, jsStringify(wanted));
    std::string lastId, lastKey;
    std::uint32_t slot = 0;
    bool known = false;
    Column* column = nullptr;
    while (st.step()) {
      const std::string_view id = st.textView(0);
      if (id != lastId) {
        lastId.assign(id);
        auto it = t.slots.find(lastId);
        known = it != t.slots.end();
        if (known) slot = it->second;
      }
      if (!known) continue;
      const std::string_view key = st.textView(1);
      if (!encrypted.empty() && encrypted.count(lastId + '\x1f' + std::string(key))) continue;
      if (!column || key != lastKey) {
        lastKey.assign(key);
        column = &t.props[lastKey];
      }
      column->set(slot, rowText(st, 2));
    }
  }

  // ---- cell values of one call ----

  // How the cells of one column key are found, settled once per call.
  struct Key {
    enum Kind { Plain, Space, Collections, Status, Labels, TaskList } kind = Plain;
    const Column* column = nullptr;  // Plain: the column (null: no object has the row); Status: "status"; Labels: "tags"
    const Column* other = nullptr;   // Labels: "labels"; Space: "space_id"; Collections: "collection_ids"; TaskList: "task_list_id"
  };

  struct Cells {
    const Table& t;
    std::unordered_map<std::string, std::string> taskListNames;
    bool taskListsRead = false;
    store::SettingsStore* settings;
    std::unordered_map<std::string, Cell> memo;  // derived values by their inputs

    Cells(const Table& table, store::SettingsStore* s) : t(table), settings(s) {}

    Key key(const std::string& name) const {
      if (name == "title") return {Key::Plain, &t.title};
      if (name == "created_at") return {Key::Plain, &t.created};
      if (name == "updated_at") return {Key::Plain, &t.updated};
      if (name == "__space") return {Key::Space, nullptr, t.column("space_id")};
      if (name == "__collections") return {Key::Collections, nullptr, t.column("collection_ids")};
      if (name == "status") return {Key::Status, t.column("status")};
      if (name == "labels") return {Key::Labels, t.column("tags"), t.column("labels")};
      if (name == "task_list_id") return {Key::TaskList, nullptr, t.column("task_list_id")};
      return {Key::Plain, t.column(name)};
    }

    const Cell& remember(std::string input, const std::function<std::string()>& make) {
      auto it = memo.find(input);
      if (it != memo.end()) return it->second;
      return memo.emplace(std::move(input), Cell(make())).first->second;
    }

    static const Cell& at(const Column* c, std::uint32_t slot) { return c ? c->at(slot) : kEmpty; }

    const Cell& get(const Key& k, std::uint32_t slot) {
      switch (k.kind) {
        case Key::Plain:
          return at(k.column, slot);
        case Key::Space: {
          const Cell& space = at(k.other, slot);
          if (space.text.empty()) return kEmpty;
          auto s = t.slotOf(space.text);
          if (!s || t.rows[*s].deleted || t.rows[*s].type != "space") return kEmpty;
          return t.title.at(*s);
        }
        case Key::Collections: {
          const Cell& ids = at(k.other, slot);
          if (ids.text.empty()) return kEmpty;
          return remember("c\x1f" + ids.text, [&] {
            std::vector<std::string> titles;
            for (const auto& id : tasks::splitList(ids.text)) {
              auto s = t.slotOf(id);
              if (s && !t.rows[*s].deleted && t.rows[*s].type == "collection") titles.push_back(t.title.at(*s).text);
            }
            std::stable_sort(titles.begin(), titles.end(), [](const std::string& a, const std::string& b) {
              return utf16Compare(lowerText(a), lowerText(b)) < 0;
            });
            return tasks::joinList(titles);
          });
        }
        case Key::Status: {
          const Cell& s = at(k.column, slot);
          if (t.rows[slot].type != "task" || !s.text.empty()) return s;
          return remember("s\x1f", [] { return std::string(tasks::kDefaultStatus); });
        }
        case Key::Labels: {
          const Cell& labels = at(k.other, slot);
          if (t.rows[slot].type != "task") return labels;
          const Cell& tags = at(k.column, slot);
          if (tags.text.empty() && labels.text.empty()) return kEmpty;
          return remember("l\x1f" + tags.text + "\x1f" + labels.text, [&] {
            std::vector<std::string> all = tasks::splitList(tags.text);
            for (auto& l : tasks::splitList(labels.text))
              if (std::find(all.begin(), all.end(), l) == all.end()) all.push_back(std::move(l));
            return tasks::joinList(all);
          });
        }
        case Key::TaskList: {
          const Cell& id = at(k.other, slot);
          if (id.text.empty()) return kEmpty;
          if (!taskListsRead) {
            taskListsRead = true;
            if (settings)
              for (const auto& l : tasks::readTaskLists(settings->get(tasks::taskListsKey(t.ws))))
                taskListNames[l.value("id", std::string())] = l.value("name", std::string());
          }
          auto n = taskListNames.find(id.text);
          if (n == taskListNames.end()) return id;
          return remember("t\x1f" + id.text, [&] { return n->second; });
        }
      }
      return kEmpty;
    }
  };

  // One filter (or the title search) of a call. On a plain column each distinct text is
  // judged once.
  struct Test {
    enum Op { Contains, Eq, Before, After } op;
    Key key;
    std::string value, low;
    std::vector<std::int8_t> memo;  // by the column's code: -1 not judged yet

    Test(Op o, Key k, std::string v, std::string l) : op(o), key(k), value(std::move(v)), low(std::move(l)) {
      if (key.kind == Key::Plain) memo.assign(key.column ? key.column->values.size() : 1, -1);
    }
    bool judge(const Cell& c) const {
      switch (op) {
        case Contains: return c.lowered().find(low) != std::string::npos;
        case Eq: return c.lowered() == low;
        case Before: return !c.text.empty() && utf16Compare(c.text, value) < 0;
        case After: return !c.text.empty() && utf16Compare(c.text, value) > 0;
      }
      return false;
    }
    bool operator()(Cells& cells, std::uint32_t slot) {
      if (memo.empty()) return judge(cells.get(key, slot));
      const std::uint32_t code = key.column ? key.column->code(slot) : 0;
      std::int8_t& m = memo[code];
      if (m < 0) m = judge(Cells::at(key.column, slot)) ? 1 : 0;
      return m != 0;
    }
  };

  // Whether a slot belongs to the set, settled once per call.
  struct Members {
    const Table& t;
    Cells& cells;
    const ObjectSet& s;
    std::vector<Test> tests;
    bool scoped = false;
    const Column* spaces = nullptr;
    std::optional<std::uint32_t> spaceCode;  // none: no object is in the space

    Members(const Table& table, Cells& c, const ObjectSet& set) : t(table), cells(c), s(set) {
      for (const auto& f : s.filters) {
        const Test::Op op = f.op == "contains" ? Test::Contains : f.op == "eq" ? Test::Eq : f.op == "before" ? Test::Before : Test::After;
        tests.emplace_back(op, cells.key(f.key), f.value, lowerText(f.value));
      }
      if (!s.search.empty()) tests.emplace_back(Test::Contains, Key{Key::Plain, &t.title}, s.search, s.search);
      scoped = s.spaceId && !(s.type && *s.type == "space");
      if (scoped) {
        spaces = t.column("space_id");
        if (s.spaceId->empty()) spaceCode = 0;
        else if (spaces)
          if (auto it = spaces->byText.find(*s.spaceId); it != spaces->byText.end()) spaceCode = it->second;
      }
    }
    bool operator()(std::uint32_t slot) {
      const Row& r = t.rows[slot];
      if (r.gone || r.deleted || r.id.empty()) return false;
      if (s.type && r.type != *s.type) return false;
      if (!s.includeTemplates && r.tmpl) return false;
      if (scoped && (!spaceCode || (spaces ? spaces->code(slot) : 0) != *spaceCode)) return false;
      for (auto& test : tests)
        if (!test(cells, slot)) return false;
      return true;
    }
  };

  template <typename Take>
  static void forEachMember(const Table& t, const ObjectSet& s, Cells& cells, Take&& take) {
    Members member(t, cells, s);
    for (std::uint32_t i = 0; i < t.rows.size(); ++i)
      if (member(i)) take(i);
  }

  // ---- the window ----

  static bool timestampSort(const std::string& key) { return key == "updated_at" || key == "created_at"; }
  // Whether a slot's place under the sort depends on its own record and rows only (the
  // space and collection titles hang on other objects, the task list names on settings):
  // only those orders are kept between calls.
  static bool keptSort(const std::string& key) {
    return !timestampSort(key) && key != "__space" && key != "__collections" && key != "task_list_id";
  }

  // The explorer order ascending: rank (for priority and status), the order key, the
  // text, then the id.
  struct Sorter {
    const Table& t;
    Cells& cells;
    Key key;
    bool byPriority, byStatus;

    Sorter(const Table& table, Cells& c, const std::string& name)
        : t(table), cells(c), key(c.key(name)), byPriority(name == "priority"), byStatus(name == "status") {}
    int rank(const Cell& c) const { return byPriority ? priorityRank(c.lowered()) : byStatus ? statusRank(c.lowered()) : 0; }
    const Cell& cell(std::uint32_t slot) { return cells.get(key, slot); }
    // Values only: negative, 0 or positive.
    static int compareValues(const Cell* a, int ra, const Cell* b, int rb) {
      if (ra != rb) return ra < rb ? -1 : 1;
      if (a == b) return 0;
      const int k = a->ordered().compare(b->ordered());
      if (k) return k < 0 ? -1 : 1;
      return utf16Compare(a->text, b->text);
    }
    int compareTo(std::uint32_t slot, const Cell& value, int valueRank, const std::string& id) {
      const Cell& c = cell(slot);
      if (const int v = compareValues(&c, rank(c), &value, valueRank)) return v;
      const int i = t.rows[slot].id.compare(id);
      return i < 0 ? -1 : i > 0 ? 1 : 0;
    }
    bool less(std::uint32_t a, std::uint32_t b) {
      const Cell& ca = cell(a);
      const Cell& cb = cell(b);
      if (const int v = compareValues(&ca, rank(ca), &cb, rank(cb))) return v < 0;
      return t.rows[a].id < t.rows[b].id;
    }

    // Every slot in order: the distinct values ranked once, then the slots sorted by
    // that rank and their ids.
    std::vector<std::uint32_t> sortAll() {
      const auto n = static_cast<std::uint32_t>(t.rows.size());
      std::vector<const Cell*> cellOf(n);
      for (std::uint32_t i = 0; i < n; ++i) cellOf[i] = &cell(i);
      std::vector<const Cell*> distinct = cellOf;
      std::sort(distinct.begin(), distinct.end());
      distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
      std::vector<std::pair<int, const Cell*>> ranked;
      ranked.reserve(distinct.size());
      for (const Cell* c : distinct) ranked.emplace_back(rank(*c), c);
      std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
        return compareValues(a.second, a.first, b.second, b.first) < 0;
      });
      std::unordered_map<const Cell*, std::uint32_t> place;
      place.reserve(ranked.size());
      std::uint32_t at = 0;
      for (size_t i = 0; i < ranked.size(); ++i) {
        if (i && compareValues(ranked[i - 1].second, ranked[i - 1].first, ranked[i].second, ranked[i].first)) ++at;
        place.emplace(ranked[i].second, at);
      }
      std::vector<std::pair<std::uint32_t, std::uint32_t>> entries(n);
      for (std::uint32_t i = 0; i < n; ++i) entries[i] = {place[cellOf[i]], i};
      std::sort(entries.begin(), entries.end(), [&](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;
        return t.rows[a.second].id < t.rows[b.second].id;
      });
      std::vector<std::uint32_t> out(n);
      for (std::uint32_t i = 0; i < n; ++i) out[i] = entries[i].second;
      return out;
    }
  };

  static constexpr size_t kMaxOrders = 8;

  // The kept order under the query's sort, brought up to date with the writes since.
  static const std::vector<std::uint32_t>& orderOf(Table& t, Sorter& sorter, const std::string& key) {
    auto found = t.orders.find(key);
    if (found == t.orders.end()) {
      if (t.orders.size() >= kMaxOrders) t.orders.clear();
      found = t.orders.emplace(key, Order()).first;
    }
    Order& o = found->second;
    if (!o.built) {
      o.slots = sorter.sortAll();
      o.stale.clear();
      o.built = true;
      return o.slots;
    }
    if (o.stale.empty()) return o.slots;
    // The written slots (and new ones) out, sorted among themselves, merged back in.
    std::vector<char> moved(t.rows.size(), 0);
    for (auto slot : o.stale) moved[slot] = 1;
    std::vector<std::uint32_t> kept, back;
    kept.reserve(t.rows.size());
    for (auto slot : o.slots)
      if (!moved[slot]) kept.push_back(slot);
    for (std::uint32_t slot = 0; slot < t.rows.size(); ++slot)
      if (moved[slot]) back.push_back(slot);
    auto less = [&](std::uint32_t a, std::uint32_t b) { return sorter.less(a, b); };
    std::sort(back.begin(), back.end(), less);
    o.slots.clear();
    o.slots.reserve(t.rows.size());
    std::merge(kept.begin(), kept.end(), back.begin(), back.end(), std::back_inserter(o.slots), less);
    o.stale.clear();
    return o.slots;
  }

  // A window from the kept order: the cursor found by binary search, then a walk that
  // stops once one member past the window is seen.
  void keptWindow(Table& t, Cells& cells, Members& member, const WindowQuery& q, size_t limit,
                  const std::optional<std::pair<std::string, std::string>>& cursor, std::vector<std::uint32_t>& page,
                  std::optional<std::string>& next) {
    if (limit == 0) return;
    Sorter sorter(t, cells, q.sortKey);
    const auto& order = orderOf(t, sorter, q.sortKey);
    const size_t n = order.size();
    size_t start = q.desc ? n : 0;  // asc: the first index to take; desc: one past it
    if (cursor) {
      Cell value(cursor->first);
      const int rank = sorter.rank(value);
      auto it = std::partition_point(order.begin(), order.end(), [&](std::uint32_t slot) {
        const int c = sorter.compareTo(slot, value, rank, cursor->second);
        return q.desc ? c < 0 : c <= 0;
      });
      start = static_cast<size_t>(it - order.begin());
    }
    std::optional<std::uint32_t> more;
    auto take = [&](std::uint32_t slot) {
      if (!member(slot)) return true;
      if (page.size() == limit) return more = slot, false;
      page.push_back(slot);
      return true;
    };
    if (q.desc) {
      for (size_t i = start; i > 0;)
        if (!take(order[--i])) break;
    } else {
      for (size_t i = start; i < n; ++i)
        if (!take(order[i])) break;
    }
    if (more) next = cursorText(sorter.cell(page.back()).text, t.rows[page.back()].id);
  }

  // The index walk: the store's (workspace, [type,] field, id) index from the cursor on.
  static std::string walkSql(const WindowQuery& q, bool withCursor, const char* columns) {
    const std::string& key = q.sortKey;
    std::string sql = std::string("SELECT ") + columns + " FROM objects WHERE workspace_id = ?1";
    if (q.set.type) sql += " AND type = ?2";
    sql += " AND \"" + key + "\" IS NOT NULL";
    if (withCursor) sql += std::string(" AND (\"") + key + "\", id) " + (q.desc ? "<" : ">") + " (?3, ?4)";
    sql += std::string(" ORDER BY \"") + key + "\" " + (q.desc ? "DESC" : "ASC") + ", id " + (q.desc ? "DESC" : "ASC");
    return sql;
  }

  std::string query(const WindowQuery& q) {
    const double lim = std::floor(q.limit);
    const size_t limit = std::isfinite(lim) && lim > 0 ? std::min<size_t>(static_cast<size_t>(lim), kMaxWindow) : 0;
    const auto cursor = decodeCursor(q.cursor);
    std::string out = "{\"records\":[";
    std::optional<std::string> next;
    bool indexServed = false;
    std::optional<std::int64_t> total;
    locked([&](store::LocalStore&, store::Db& db) {
      const ObjectSet& s = q.set;
      const bool plainSet = s.filters.empty() && s.search.empty() && !s.spaceId;
      // The first screen of a fresh process needs no table: the index walk alone answers.
      if (timestampSort(q.sortKey) && plainSet && !find(s.workspaceId) && !q.withTotal) {
        indexServed = true;
        walkRecords(db, q, limit, cursor, out, next);
        return;
      }
      std::vector<std::string> keys = keysOf(s);
      addKeysOf(q.sortKey, keys);
      Table& t = table(db, s.workspaceId, keys);
      Cells cells(t, settings);
      Members member(t, cells, s);
      std::vector<std::uint32_t> page;
      if (q.withTotal) {
        std::int64_t n = 0;
        for (std::uint32_t i = 0; i < t.rows.size(); ++i) n += member(i);
        total = n;
      }
      if (timestampSort(q.sortKey)) {
        indexServed = true;
        walkIds(db, t, member, q, limit, cursor, page, next);
      } else if (keptSort(q.sortKey)) {
        keptWindow(t, cells, member, q, limit, cursor, page, next);
      } else {
        sortWindow(t, cells, member, q, limit, cursor, page, next);
      }
      appendRecords(db, t, page, out);
    });
    out += "],\"nextCursor\":";
    out += next ? jsQuote(*next) : "null";
    out += indexServed ? ",\"indexServed\":true" : ",\"indexServed\":false";
    if (total) out += ",\"total\":" + std::to_string(*total);
    out += "}";
    return out;
  }

  // Index walk over the record texts: only deleted objects and templates to skip.
  void walkRecords(store::Db& db, const WindowQuery& q, size_t limit,
                   const std::optional<std::pair<std::string, std::string>>& cursor, std::string& out,
                   std::optional<std::string>& next) {
    if (limit == 0) return;
    store::Stmt st(db, walkSql(q, cursor.has_value(), ("id, \"" + q.sortKey + "\", data").c_str()));
    st.bind(1, q.set.workspaceId);
    if (q.set.type) st.bind(2, *q.set.type);
    if (cursor) st.bind(3, cursor->first), st.bind(4, cursor->second);
    size_t count = 0;
    std::string lastKey, lastId;
    while (st.step()) {
      const std::string_view text = st.textView(2);
      bool skip = false, plain = true;
      const bool whole = forEachJsonMember(text, [&](std::string_view k, std::string_view, std::string_view value) {
        if (k.find('\\') != std::string_view::npos) return plain = false;
        if ((k == "is_deleted" || (k == "is_template" && !q.set.includeTemplates)) && value == "true") return !(skip = true);
        return true;
      });
      if (!whole || !plain) {
        const Json rec = parseJsonOrDiscarded(text);
        skip = !rec.is_object() || rec.value("is_deleted", Json()) == Json(true) ||
               (!q.set.includeTemplates && rec.value("is_template", Json()) == Json(true));
      }
      if (skip || st.isNull(1)) continue;
      if (count == limit) {
        next = cursorText(lastKey, lastId);
        return;
      }
      if (count) out.push_back(',');
      model::appendListing(out, text);
      lastKey = st.text(1);
      lastId = st.text(0);
      ++count;
    }
  }

  // Index walk over ids, the table judging each.
  void walkIds(store::Db& db, const Table& t, Members& member, const WindowQuery& q, size_t limit,
               const std::optional<std::pair<std::string, std::string>>& cursor, std::vector<std::uint32_t>& page,
               std::optional<std::string>& next) {
    if (limit == 0) return;
    store::Stmt st(db, walkSql(q, cursor.has_value(), ("id, \"" + q.sortKey + "\"").c_str()));
    st.bind(1, q.set.workspaceId);
    if (q.set.type) st.bind(2, *q.set.type);
    if (cursor) st.bind(3, cursor->first), st.bind(4, cursor->second);
    while (st.step()) {
      if (st.isNull(1)) continue;
      auto it = t.slots.find(std::string(st.textView(0)));
      if (it == t.slots.end() || !member(it->second)) continue;
      if (page.size() == limit) {
        const std::uint32_t last = page.back();
        next = cursorText((q.sortKey == "created_at" ? t.created : t.updated).at(last).text, t.rows[last].id);
        return;
      }
      page.push_back(it->second);
    }
  }

  // A window under a sort whose order is not kept: the members after the cursor, the
  // first ones sorted.
  void sortWindow(const Table& t, Cells& cells, Members& member, const WindowQuery& q, size_t limit,
                  const std::optional<std::pair<std::string, std::string>>& cursor, std::vector<std::uint32_t>& page,
                  std::optional<std::string>& next) {
    if (limit == 0) return;
    Sorter sorter(t, cells, q.sortKey);
    Cell value(cursor ? cursor->first : std::string());
    const int rank = sorter.rank(value);
    const int dir = q.desc ? -1 : 1;
    std::vector<std::uint32_t> entries;
    for (std::uint32_t slot = 0; slot < t.rows.size(); ++slot)
      if (member(slot) && (!cursor || dir * sorter.compareTo(slot, value, rank, cursor->second) > 0)) entries.push_back(slot);
    auto less = [&](std::uint32_t a, std::uint32_t b) { return q.desc ? sorter.less(b, a) : sorter.less(a, b); };
    const size_t want = std::min(entries.size(), limit + 1);
    std::partial_sort(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(want), entries.end(), less);
    for (size_t i = 0; i < std::min(entries.size(), limit); ++i) page.push_back(entries[i]);
    if (entries.size() > limit) next = cursorText(sorter.cell(page.back()).text, t.rows[page.back()].id);
  }

  void appendRecords(store::Db& db, const Table& t, const std::vector<std::uint32_t>& page, std::string& out) {
    if (page.empty()) return;
    std::vector<std::string> ids;
    ids.reserve(page.size());
    for (auto slot : page) ids.push_back(t.rows[slot].id);
    std::unordered_map<std::string, std::string> texts;
    store::Stmt st(db, "SELECT id, data FROM objects WHERE id IN (SELECT value FROM json_each(?1))");
    st.bind(1, idsJson(ids));
    while (st.step()) texts.emplace(st.text(0), st.text(1));
    out.reserve(out.size() + texts.size() * 600);
    bool first = true;
    for (const auto& id : ids) {
      auto it = texts.find(id);
      if (it == texts.end()) continue;
      if (!first) out.push_back(',');
      first = false;
      model::appendListing(out, it->second);
    }
  }
};

Explorer::Explorer(std::function<store::LocalStore&()> store, store::SettingsStore* settings)
    : impl_(std::make_shared<Impl>()) {
  impl_->store = std::move(store);
  impl_->settings = settings;
}

Explorer::~Explorer() = default;

long Explorer::tableBuilds() const {
  std::lock_guard lock(impl_->mu);
  return impl_->builds;
}

std::string Explorer::queryJson(const WindowQuery& q) { return impl_->query(q); }

Json Explorer::count(const ObjectSet& set, bool filtered) {
  Json out = {{"count", 0}, {"filteredCount", nullptr}};
  impl_->locked([&](store::LocalStore&, store::Db& db) {
    const bool loaded = impl_->find(set.workspaceId) != nullptr;
    if (!loaded && !filtered) {
      // Without the table: the workspace's (or type's) objects, less the trashed ones and
      // the live templates, each counted in an index.
      const std::string type = set.type ? " AND type = ?2" : "";
      const std::string sql =
          "SELECT (SELECT count(*) FROM objects WHERE workspace_id = ?1" + type +
          ") - (SELECT count(*) FROM objects INDEXED BY \"objects._trashed\" WHERE workspace_id = ?1 AND "
          "COALESCE(is_deleted, 0) != 0" + type +
          ") - (SELECT count(*) FROM objects INDEXED BY \"objects._template_rows\" WHERE workspace_id = ?1 AND " +
          store::kTemplateRowSql + " AND COALESCE(is_deleted, 0) = 0" + type + ")";
      store::Stmt st(db, sql);
      st.bind(1, set.workspaceId);
      if (set.type) st.bind(2, *set.type);
      if (st.step()) out["count"] = st.int64(0);
      return;
    }
    Table& t = impl_->table(db, set.workspaceId, filtered ? Impl::keysOf(set) : std::vector<std::string>());
    Impl::Cells cells(t, impl_->settings);
    ObjectSet plain;
    plain.workspaceId = set.workspaceId;
    plain.type = set.type;
    std::int64_t n = 0, f = 0;
    Impl::forEachMember(t, plain, cells, [&](std::uint32_t) { ++n; });
    out["count"] = n;
    if (filtered) {
      ObjectSet narrowed = set;
      narrowed.includeTemplates = false;
      Impl::forEachMember(t, narrowed, cells, [&](std::uint32_t) { ++f; });
      out["filteredCount"] = f;
    }
  });
  return out;
}

Json Explorer::summarize(const ObjectSet& set, const Json& summaries) {
  Json out = Json::array();
  if (!summaries.is_object()) return out;
  impl_->locked([&](store::LocalStore&, store::Db& db) {
    std::vector<std::string> keys = Impl::keysOf(set);
    for (const auto& [key, id] : summaries.items()) Impl::addKeysOf(key, keys);
    Table& t = impl_->table(db, set.workspaceId, keys);
    Impl::Cells cells(t, impl_->settings);
    std::vector<std::uint32_t> members;
    Impl::forEachMember(t, set, cells, [&](std::uint32_t slot) { members.push_back(slot); });
    for (const auto& [key, idJson] : summaries.items()) {
      const Impl::Key column = cells.key(key);
      if (!idJson.is_string()) continue;
      const std::string& id = idJson.get_ref<const std::string&>();
      Json cell = {{"key", key}, {"summary", id}, {"text", ""}, {"value", nullptr}};
      auto number = [&](double v, bool fixed) {
        cell["text"] = fixed ? jsFixed2(v) : jsNumberToString(v);
        cell["value"] = v;
      };
      if (id == "count") {
        number(static_cast<double>(members.size()), false);
      } else if (id == "unique") {
        size_t distinct = 0;
        if (column.kind == Impl::Key::Plain) {
          // A plain column holds each text once: its codes are the distinct values.
          std::vector<char> seen(column.column ? column.column->values.size() : 1, 0);
          seen[0] = 1;  // empty values do not count
          for (auto slot : members) {
            const std::uint32_t c = column.column ? column.column->code(slot) : 0;
            if (!seen[c]) seen[c] = 1, ++distinct;
          }
        } else {
          std::unordered_set<std::string_view> seen;
          for (auto slot : members) {
            const Cell& c = cells.get(column, slot);
            if (!c.text.empty()) seen.insert(c.text);
          }
          distinct = seen.size();
        }
        number(static_cast<double>(distinct), false);
      } else if (id == "sum" || id == "avg" || id == "min" || id == "max") {
        double sum = 0, lo = 0, hi = 0;
        size_t n = 0;
        for (auto slot : members) {
          const auto& v = cells.get(column, slot).numeric();
          if (!v) continue;
          sum += *v;
          lo = n ? std::min(lo, *v) : *v;
          hi = n ? std::max(hi, *v) : *v;
          ++n;
        }
        if (!n) {
          cell["text"] = "\xE2\x80\x94";  // —
        } else if (id == "sum") {
          number(sum, false);
        } else if (id == "avg") {
          number(sum / static_cast<double>(n), true);
        } else {
          number(id == "min" ? lo : hi, false);
        }
      } else {
        continue;  // "none" and unknown ids
      }
      out.push_back(std::move(cell));
    }
  });
  return out;
}

Json Explorer::previews(const std::vector<std::string>& objectIds) {
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const auto& id : objectIds)
    if (seen.insert(id).second) ids.push_back(id);
  std::unordered_map<std::string, std::string> bodies;
  impl_->store().withDb([&](store::Db& db) {
    store::Stmt st(db,
                   "SELECT object_id, CASE json_type(data, '$.content') WHEN 'text' THEN json_extract(data, '$.content') END "
                   "FROM content WHERE object_id IN (SELECT value FROM json_each(?1))");
    st.bind(1, idsJson(ids));
    while (st.step())
      if (!st.isNull(1)) bodies.emplace(st.text(0), st.text(1));
  });
  Json out = Json::array();
  for (const auto& id : ids) {
    Json entry = {{"id", id}, {"text", ""}, {"image", nullptr}};
    auto it = bodies.find(id);
    if (it != bodies.end() && !model::isEnvelope(it->second)) {
      Json doc = parseJsonOrDiscarded(it->second);
      if (doc.is_string()) doc = parseJsonOrDiscarded(doc.get<std::string>());  // encoded twice by an older version
      if (doc.is_object()) {
        const Preview p = previewOf(doc);
        entry["text"] = p.text;
        if (p.image) entry["image"] = *p.image;
      }
    }
    out.push_back(std::move(entry));
  }
  return out;
}

Json Explorer::properties(const std::vector<std::string>& objectIds) {
  Json out = Json::array();
  impl_->store().withDb([&](store::Db& db) {
    // One statement for the whole window; rows arrive grouped by object (the unique
    // (object_id, key) index orders them).
    store::Stmt st(db,
                   "SELECT object_id, id, key, value_type, value_text, value_num, value_date, value_bool, value_ref, "
                   "encrypted_value_text IS NOT NULL FROM properties WHERE object_id IN (SELECT value FROM json_each(?1)) "
                   "ORDER BY object_id, key");
    std::vector<std::string> ids;
    std::set<std::string> seen;
    for (const auto& id : objectIds)
      if (seen.insert(id).second) ids.push_back(id);
    st.bind(1, idsJson(ids));
    std::unordered_map<std::string, Json> byObject;
    while (st.step()) {
      const bool encryptedOnly = st.int64(9) != 0;
      Json v = {{"id", st.json(1)}, {"object_id", st.json(0)}, {"key", st.json(2)}, {"value_type", st.json(3)}};
      v["value_text"] = encryptedOnly ? Json() : st.json(4);
      v["value_num"] = encryptedOnly ? Json() : st.json(5);
      v["value_date"] = encryptedOnly ? Json() : st.json(6);
      v["value_bool"] = encryptedOnly || st.isNull(7) ? Json() : Json(st.int64(7) != 0);
      v["value_ref"] = encryptedOnly ? Json() : st.json(8);
      auto& list = byObject[st.text(0)];
      if (list.is_null()) list = Json::array();
      list.push_back(std::move(v));
    }
    for (const auto& id : ids)
      if (auto it = byObject.find(id); it != byObject.end())
        out.push_back(Json{{"objectId", id}, {"properties", std::move(it->second)}});
  });
  return out;
}

Json Explorer::types(const std::string& ws) {
  auto types = impl_->store().getAllByIndex("objectTypes", "_index_ws", ws);
  std::stable_sort(types.begin(), types.end(), [](const Json& a, const Json& b) {
    return a.value("created_at", std::string()) < b.value("created_at", std::string());
  });
  Json out = Json::array();
  for (auto& t : types) {
    t.erase("_dirty");
    const Json stored = t.value("schema", Json());
    Json decoded = stored;
    if (decoded.is_string()) decoded = parseJsonOrDiscarded(decoded.get<std::string>());
    if (decoded.is_string()) decoded = parseJsonOrDiscarded(decoded.get<std::string>());
    if (decoded.is_array()) {
      t["schema"] = decoded;
    } else {
      t["schema"] = Json::array();
      t["schemaRaw"] = stored.is_string() ? stored.get<std::string>() : jsStringify(stored);
    }
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace quorel::explorer
