#include "core/explorer/explorer.hpp"

#include <algorithm>
#include <cmath>
#include <list>
#include <mutex>
#include <set>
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
#include "core/store/local_store.hpp"
#include "core/store/settings_store.hpp"
#include "core/store/sqlite.hpp"
#include "core/tasks/statuses.hpp"
#include "core/tasks/task_fields.hpp"

namespace quorel::explorer {

namespace {

// A cell value with its lower case and order key, made when first asked for.
struct Cell {
  std::string text;
  mutable std::string lower, key;
  mutable bool hasLower = false, hasKey = false;

  Cell() = default;
  explicit Cell(std::string t) : text(std::move(t)) {}
  void set(std::string t) {
    text = std::move(t);
    hasLower = hasKey = false;
    lower.clear();
    key.clear();
  }
  const std::string& lowered() const {
    if (!hasLower) lower = lowerText(text), hasLower = true;
    return lower;
  }
  const std::string& ordered() const {
    if (!hasKey) key = orderKey(text), hasKey = true;
    return key;
  }
};
const Cell kEmpty;

struct Row {
  std::string id, type;
  Cell title, created, updated;
  bool hasCreated = false, hasUpdated = false, deleted = false, tmpl = false, gone = false;
};

// One workspace's objects and property cells, in memory.
struct Table {
  std::string ws;
  std::vector<Row> rows;
  std::unordered_map<std::string, std::uint32_t> slots;
  // property key -> slot -> cell text
  std::unordered_map<std::string, std::unordered_map<std::uint32_t, Cell>> props;
  std::int64_t dataVersion = -1;

  const Cell& prop(const std::string& key, std::uint32_t slot) const {
    auto c = props.find(key);
    if (c == props.end()) return kEmpty;
    auto it = c->second.find(slot);
    return it == c->second.end() ? kEmpty : it->second;
  }
  std::optional<std::uint32_t> slotOf(std::string_view id) const {
    auto it = slots.find(std::string(id));
    if (it == slots.end() || rows[it->second].gone) return std::nullopt;
    return it->second;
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

std::string propertyTextOf(const Json& row) {
  if (row.contains("encrypted_value_text") && !row["encrypted_value_text"].is_null()) return {};
  auto textField = [&](const char* f) -> std::optional<std::string_view> {
    auto it = row.find(f);
    if (it == row.end() || !it->is_string()) return std::nullopt;
    return std::string_view(it->get_ref<const std::string&>());
  };
  std::optional<std::string> num;
  if (auto it = row.find("value_num"); it != row.end()) num = numberText(*it);
  std::optional<bool> flag;
  if (auto it = row.find("value_bool"); it != row.end()) {
    if (it->is_boolean()) flag = it->get<bool>();
    else if (it->is_number()) flag = it->get<double>() != 0;
  }
  const auto type = textField("value_type");
  return propertyText(type.value_or(""), textField("value_text"), num, flag, textField("value_date"));
}

void setRowFromRecord(Row& r, const Json& rec) {
  auto text = [&](const char* f) -> std::optional<std::string> {
    auto it = rec.find(f);
    if (it == rec.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  r.id = text("id").value_or("");
  r.type = text("type").value_or("");
  r.title.set(text("title").value_or(""));
  const auto c = text("created_at"), u = text("updated_at");
  r.hasCreated = c.has_value();
  r.created.set(c.value_or(""));
  r.hasUpdated = u.has_value();
  r.updated.set(u.value_or(""));
  r.deleted = rec.value("is_deleted", Json()) == Json(true);
  r.tmpl = rec.value("is_template", Json()) == Json(true);
  r.gone = false;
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
  std::uint64_t attachedSerial = 0;
  int observerHandle = 0;
  long builds = 0;
  // Property rows written for objects no table knows (a pull may bring rows before their
  // object): object id -> key -> cell, placed when the object arrives.
  std::unordered_map<std::string, std::unordered_map<std::string, Cell>> orphans;
  size_t orphanCells = 0;

  // Runs fn with the store's connection held, then this object's lock: the order the
  // store's write observer takes them in.
  template <typename Fn>
  void locked(Fn&& fn) {
    auto& s = store();
    s.withDb([&](store::Db& db) {
      std::lock_guard lock(mu);
      attach(s);
      fn(s, db);
    });
  }

  // Called with both locks held (the store's is recursive, so adding the observer may
  // take it again).
  void attach(store::LocalStore& s) {
    if (attachedSerial == s.serial()) return;
    // A store opened anew (a reset, a reopen) starts with no tables; the old store and its
    // observer went with it.
    tables.clear();
    orphans.clear();
    attachedSerial = s.serial();
    std::weak_ptr<Impl> self = weak_from_this();
    observerHandle = s.addWriteObserver([self](const std::string& st, const Json& key, const Json* rec, const Json* removed) {
      if (auto me = self.lock()) me->observe(st, key, rec, removed);
    });
  }

  Table* find(const std::string& ws) {
    for (auto it = tables.begin(); it != tables.end(); ++it)
      if ((*it)->ws == ws) {
        tables.splice(tables.begin(), tables, it);
        return tables.front().get();
      }
    return nullptr;
  }

  // The workspace's table, built or rebuilt when missing or when another connection wrote.
  Table& table(store::Db& db, const std::string& ws) {
    const std::int64_t version = db.scalarInt("PRAGMA data_version");
    Table* t = find(ws);
    if (t && t->dataVersion == version) return *t;
    if (t) tables.pop_front();
    auto fresh = std::make_unique<Table>();
    fresh->ws = ws;
    fresh->dataVersion = version;
    load(db, *fresh);
    ++builds;
    tables.push_front(std::move(fresh));
    while (tables.size() > kMaxTables) tables.pop_back();
    return *tables.front();
  }

  void load(store::Db& db, Table& t) {
    {
      store::Stmt st(db,
                     "SELECT id, type, CASE json_type(data, '$.title') WHEN 'text' THEN title END, created_at, updated_at, "
                     "COALESCE(is_deleted, 0), json_extract(data, '$.is_template') IS 1 FROM objects WHERE workspace_id = ?1");
      st.bind(1, t.ws);
      while (st.step()) {
        Row r;
        r.id = st.text(0);
        r.type = st.isNull(1) ? std::string() : st.text(1);
        if (!st.isNull(2)) r.title.text = st.text(2);
        r.hasCreated = !st.isNull(3);
        if (r.hasCreated) r.created.text = st.text(3);
        r.hasUpdated = !st.isNull(4);
        if (r.hasUpdated) r.updated.text = st.text(4);
        r.deleted = st.int64(5) != 0;
        r.tmpl = st.int64(6) != 0;
        t.slots.emplace(r.id, static_cast<std::uint32_t>(t.rows.size()));
        t.rows.push_back(std::move(r));
      }
    }
    // The value index holds every column read here: the rows' JSON copies stay unread.
    store::Stmt st(db,
                   "SELECT p.object_id, p.key, p.value_type, p.value_text, p.value_num, p.value_date, p.value_bool, "
                   "p.encrypted_value_text IS NOT NULL FROM properties p INDEXED BY \"properties._values\" "
                   "WHERE p.object_id IN (SELECT id FROM objects WHERE workspace_id = ?1)");
    st.bind(1, t.ws);
    std::string lastId;
    std::uint32_t slot = 0;
    bool known = false;
    while (st.step()) {
      const std::string_view id = st.textView(0);
      if (id != lastId) {
        lastId.assign(id);
        auto it = t.slots.find(lastId);
        known = it != t.slots.end();
        if (known) slot = it->second;
      }
      if (!known || st.isNull(1) || st.int64(7) != 0) continue;
      auto opt = [&](int c) -> std::optional<std::string_view> {
        if (st.isNull(c)) return std::nullopt;
        return st.textView(c);
      };
      std::optional<std::string> num;
      if (!st.isNull(4)) num = numberText(st.json(4));
      std::optional<bool> flag;
      if (!st.isNull(6)) flag = st.int64(6) != 0;
      const std::string_view type = st.isNull(2) ? std::string_view() : st.textView(2);
      t.props[st.text(1)][slot] = Cell(propertyText(type, opt(3), num, flag, opt(5)));
    }
  }

  // Keeps the tables in step with every write of this process (inside the writer's
  // transaction, the connection held).
  void observe(const std::string& st, const Json& key, const Json* rec, const Json* removed) {
    std::lock_guard lock(mu);
    if (tables.empty()) return;
    if (st.empty()) {  // a workspace's data was deleted
      const std::string ws = key.is_string() ? key.get<std::string>() : std::string();
      tables.remove_if([&](const auto& t) { return t->ws == ws; });
      return;
    }
    if (st != "objects" && st != "properties") return;
    if (key.is_null()) {  // a store was cleared
      tables.clear();
      return;
    }
    if (st == "objects") {
      const std::string id = key.is_string() ? key.get<std::string>() : std::string();
      const std::string ws = rec ? rec->value("workspace_id", Json()).is_string() ? (*rec)["workspace_id"].get<std::string>() : std::string() : std::string();
      for (auto& t : tables) {
        auto it = t->slots.find(id);
        if (rec && t->ws == ws) {
          if (it == t->slots.end()) {
            it = t->slots.emplace(id, static_cast<std::uint32_t>(t->rows.size())).first;
            t->rows.emplace_back();
            if (auto o = orphans.find(id); o != orphans.end()) {
              for (auto& [k, cell] : o->second) t->props[k][it->second] = cell;
              orphanCells -= o->second.size();
              orphans.erase(o);
            }
          }
          setRowFromRecord(t->rows[it->second], *rec);
        } else if (it != t->slots.end()) {
          t->rows[it->second].gone = true;  // removed, or moved to another workspace
        }
      }
      return;
    }
    // A property row: put (rec) or removed (removed, when one was there).
    const Json* row = rec ? rec : removed;
    if (!row) return;
    const Json objectId = row->value("object_id", Json());
    const Json k = row->value("key", Json());
    if (!objectId.is_string() || !k.is_string()) return;
    bool placed = false;
    for (auto& t : tables) {
      auto it = t->slots.find(objectId.get_ref<const std::string&>());
      if (it == t->slots.end()) continue;
      placed = true;
      auto& column = t->props[k.get_ref<const std::string&>()];
      if (rec) column[it->second] = Cell(propertyTextOf(*rec));
      else column.erase(it->second);
    }
    if (placed) return;
    // A row of an object no table knows (yet): kept until its object arrives; when too
    // many wait, the tables are rebuilt on their next use instead.
    auto& waiting = orphans[objectId.get_ref<const std::string&>()];
    const size_t had = waiting.size();
    if (rec) waiting[k.get_ref<const std::string&>()] = Cell(propertyTextOf(*rec));
    else waiting.erase(k.get_ref<const std::string&>());
    orphanCells = orphanCells + waiting.size() - had;
    if (waiting.empty()) orphans.erase(objectId.get_ref<const std::string&>());
    if (orphanCells > 20000) {
      orphans.clear();
      orphanCells = 0;
      for (auto& t : tables) t->dataVersion = -1;
    }
  }

  // ---- cell values of one query ----

  struct Cells {
    const Table& t;
    std::unordered_map<std::string, std::string> taskListNames;
    bool taskListsRead = false;
    store::SettingsStore* settings;
    std::unordered_map<std::string, Cell> memo;  // derived values by their inputs

    Cells(const Table& table, store::SettingsStore* s) : t(table), settings(s) {}

    const Cell& remember(std::string input, const std::function<std::string()>& make) {
      auto it = memo.find(input);
      if (it != memo.end()) return it->second;
      return memo.emplace(std::move(input), Cell(make())).first->second;
    }

    const Cell& get(const std::string& key, std::uint32_t slot) {
      const Row& r = t.rows[slot];
      if (key == "title") return r.title;
      if (key == "created_at") return r.created;
      if (key == "updated_at") return r.updated;
      if (key == "__space") {
        const Cell& space = t.prop("space_id", slot);
        if (space.text.empty()) return kEmpty;
        auto s = t.slotOf(space.text);
        if (!s || t.rows[*s].deleted || t.rows[*s].type != "space") return kEmpty;
        return t.rows[*s].title;
      }
      if (key == "__collections") {
        const Cell& ids = t.prop("collection_ids", slot);
        if (ids.text.empty()) return kEmpty;
        return remember("c\x1f" + ids.text, [&] {
          std::vector<std::string> titles;
          for (const auto& id : tasks::splitList(ids.text)) {
            auto s = t.slotOf(id);
            if (s && !t.rows[*s].deleted && t.rows[*s].type == "collection") titles.push_back(t.rows[*s].title.text);
          }
          std::stable_sort(titles.begin(), titles.end(), [](const std::string& a, const std::string& b) {
            return utf16Compare(lowerText(a), lowerText(b)) < 0;
          });
          return tasks::joinList(titles);
        });
      }
      const bool task = r.type == "task";
      if (task && key == "status") {
        const Cell& s = t.prop("status", slot);
        if (!s.text.empty()) return s;
        return remember("s\x1f", [] { return std::string(tasks::kDefaultStatus); });
      }
      if (task && key == "labels") {
        const Cell& tags = t.prop("tags", slot);
        const Cell& labels = t.prop("labels", slot);
        if (tags.text.empty() && labels.text.empty()) return kEmpty;
        return remember("l\x1f" + tags.text + "\x1f" + labels.text, [&] {
          std::vector<std::string> all = tasks::splitList(tags.text);
          for (auto& l : tasks::splitList(labels.text))
            if (std::find(all.begin(), all.end(), l) == all.end()) all.push_back(std::move(l));
          return tasks::joinList(all);
        });
      }
      if (key == "task_list_id") {
        const Cell& id = t.prop("task_list_id", slot);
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
      return t.prop(key, slot);
    }
  };

  // Whether the row belongs to the set.
  static bool member(const Row& r, const ObjectSet& s, Cells& cells, std::uint32_t slot,
                     const std::vector<std::string>& lowerValues) {
    if (r.gone || r.deleted || r.id.empty()) return false;
    if (s.type && r.type != *s.type) return false;
    if (!s.includeTemplates && r.tmpl) return false;
    if (s.spaceId && !(s.type && *s.type == "space") && cells.t.prop("space_id", slot).text != *s.spaceId) return false;
    for (size_t i = 0; i < s.filters.size(); ++i) {
      const auto& f = s.filters[i];
      const Cell& c = cells.get(f.key, slot);
      if (f.op == "contains") {
        if (c.lowered().find(lowerValues[i]) == std::string::npos) return false;
      } else if (f.op == "eq") {
        if (c.lowered() != lowerValues[i]) return false;
      } else if (f.op == "before") {
        if (c.text.empty() || utf16Compare(c.text, f.value) >= 0) return false;
      } else if (c.text.empty() || utf16Compare(c.text, f.value) <= 0) {
        return false;
      }
    }
    if (!s.search.empty() && r.title.lowered().find(s.search) == std::string::npos) return false;
    return true;
  }

  static std::vector<std::string> lowerValues(const ObjectSet& s) {
    std::vector<std::string> out;
    for (const auto& f : s.filters) out.push_back(lowerText(f.value));
    return out;
  }

  template <typename Take>
  void forEachMember(const Table& t, const ObjectSet& s, Cells& cells, Take&& take) {
    const auto lows = lowerValues(s);
    for (std::uint32_t i = 0; i < t.rows.size(); ++i)
      if (member(t.rows[i], s, cells, i, lows)) take(i);
  }

  // ---- the window ----

  static bool timestampSort(const std::string& key) { return key == "updated_at" || key == "created_at"; }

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
      Table& t = table(db, s.workspaceId);
      Cells cells(t, settings);
      std::vector<std::uint32_t> page;
      if (q.withTotal) {
        std::int64_t n = 0;
        forEachMember(t, s, cells, [&](std::uint32_t) { ++n; });
        total = n;
      }
      if (timestampSort(q.sortKey)) {
        indexServed = true;
        walkIds(db, t, cells, q, limit, cursor, page, next);
      } else {
        sortWindow(t, cells, q, limit, cursor, page, next);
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
  void walkIds(store::Db& db, const Table& t, Cells& cells, const WindowQuery& q, size_t limit,
               const std::optional<std::pair<std::string, std::string>>& cursor, std::vector<std::uint32_t>& page,
               std::optional<std::string>& next) {
    if (limit == 0) return;
    const auto lows = lowerValues(q.set);
    store::Stmt st(db, walkSql(q, cursor.has_value(), ("id, \"" + q.sortKey + "\"").c_str()));
    st.bind(1, q.set.workspaceId);
    if (q.set.type) st.bind(2, *q.set.type);
    if (cursor) st.bind(3, cursor->first), st.bind(4, cursor->second);
    while (st.step()) {
      if (st.isNull(1)) continue;
      auto it = t.slots.find(std::string(st.textView(0)));
      if (it == t.slots.end() || !member(t.rows[it->second], q.set, cells, it->second, lows)) continue;
      if (page.size() == limit) {
        const Row& last = t.rows[page.back()];
        next = cursorText(q.sortKey == "created_at" ? last.created.text : last.updated.text, last.id);
        return;
      }
      page.push_back(it->second);
    }
  }

  struct Entry {
    const Cell* cell;
    std::uint32_t slot;
    int rank;
  };

  // The explorer order of two entries ascending: rank (for priority and status), the
  // order key, the text, then the id.
  static int compareEntries(const Entry& a, const std::string& aId, const Entry& b, const std::string& bId) {
    if (a.rank != b.rank) return a.rank < b.rank ? -1 : 1;
    if (a.cell != b.cell) {
      const int k = a.cell->ordered().compare(b.cell->ordered());
      if (k) return k < 0 ? -1 : 1;
      const int u = utf16Compare(a.cell->text, b.cell->text);
      if (u) return u;
    }
    const int i = aId.compare(bId);
    return i < 0 ? -1 : i > 0 ? 1 : 0;
  }

  void sortWindow(const Table& t, Cells& cells, const WindowQuery& q, size_t limit,
                  const std::optional<std::pair<std::string, std::string>>& cursor, std::vector<std::uint32_t>& page,
                  std::optional<std::string>& next) {
    if (limit == 0) return;
    const std::string& key = q.sortKey;
    const bool byPriority = key == "priority", byStatus = key == "status";
    auto rankOf = [&](const Cell& c) {
      return byPriority ? priorityRank(c.lowered()) : byStatus ? statusRank(c.lowered()) : 0;
    };
    // The cursor as an entry of its own.
    Cell cursorCell;
    Entry after{nullptr, 0, 0};
    if (cursor) {
      cursorCell.set(cursor->first);
      after = {&cursorCell, 0, rankOf(cursorCell)};
    }
    const int dir = q.desc ? -1 : 1;
    auto less = [&](const Entry& a, const Entry& b) {
      return dir * compareEntries(a, t.rows[a.slot].id, b, t.rows[b.slot].id) < 0;
    };
    std::vector<Entry> entries;
    entries.reserve(t.rows.size());
    forEachMember(t, q.set, cells, [&](std::uint32_t slot) {
      const Cell& c = cells.get(key, slot);
      Entry e{&c, slot, rankOf(c)};
      if (cursor && dir * compareEntries(e, t.rows[slot].id, after, cursor->second) <= 0) return;
      entries.push_back(e);
    });
    const size_t want = std::min(entries.size(), limit + 1);
    std::partial_sort(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(want), entries.end(), less);
    for (size_t i = 0; i < std::min(entries.size(), limit); ++i) page.push_back(entries[i].slot);
    if (entries.size() > limit) {
      const Entry& last = entries[limit - 1];
      next = cursorText(last.cell->text, t.rows[last.slot].id);
    }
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
      // Without the table, the count is one pass over the workspace's rows.
      std::string sql =
          "SELECT count(*) FROM objects WHERE workspace_id = ?1 AND COALESCE(is_deleted, 0) = 0 "
          "AND json_extract(data, '$.is_template') IS NOT 1";
      if (set.type) sql += " AND type = ?2";
      store::Stmt st(db, sql);
      st.bind(1, set.workspaceId);
      if (set.type) st.bind(2, *set.type);
      if (st.step()) out["count"] = st.int64(0);
      return;
    }
    Table& t = impl_->table(db, set.workspaceId);
    Impl::Cells cells(t, impl_->settings);
    ObjectSet plain;
    plain.workspaceId = set.workspaceId;
    plain.type = set.type;
    std::int64_t n = 0, f = 0;
    impl_->forEachMember(t, plain, cells, [&](std::uint32_t) { ++n; });
    out["count"] = n;
    if (filtered) {
      ObjectSet narrowed = set;
      narrowed.includeTemplates = false;
      impl_->forEachMember(t, narrowed, cells, [&](std::uint32_t) { ++f; });
      out["filteredCount"] = f;
    }
  });
  return out;
}

Json Explorer::summarize(const ObjectSet& set, const Json& summaries) {
  Json out = Json::array();
  if (!summaries.is_object()) return out;
  impl_->locked([&](store::LocalStore&, store::Db& db) {
    Table& t = impl_->table(db, set.workspaceId);
    Impl::Cells cells(t, impl_->settings);
    std::vector<std::uint32_t> members;
    impl_->forEachMember(t, set, cells, [&](std::uint32_t slot) { members.push_back(slot); });
    for (const auto& [key, idJson] : summaries.items()) {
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
        std::unordered_set<std::string_view> seen;
        for (auto slot : members) {
          const Cell& c = cells.get(key, slot);
          if (!c.text.empty()) seen.insert(c.text);
        }
        number(static_cast<double>(seen.size()), false);
      } else if (id == "sum" || id == "avg" || id == "min" || id == "max") {
        double sum = 0, lo = 0, hi = 0;
        size_t n = 0;
        for (auto slot : members) {
          const Cell& c = cells.get(key, slot);
          if (c.text.empty()) continue;
          const auto v = jsNumber(c.text);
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
