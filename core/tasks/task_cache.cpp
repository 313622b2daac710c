#include "core/tasks/task_cache.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/store/local_store.hpp"
#include "core/store/schema.hpp"
#include "core/store/sqlite.hpp"
#include "core/tasks/record_text.hpp"

namespace quorel::tasks {

Json columnValue(store::Stmt& st, int col) {
  if (st.int64(col + 8) != 0) return nullptr;  // only the encrypted form is here
  const std::string_view kind = st.textView(col + 2);
  if (kind == "relation" || kind == "person") {
    if (!st.isNull(col + 7)) return st.text(col + 7);
    if (!st.isNull(col + 3)) return st.text(col + 3);
    return nullptr;
  }
  if (!st.isNull(col + 3)) return st.text(col + 3);
  if (!st.isNull(col + 4)) return st.real(col + 4);
  if (!st.isNull(col + 6)) return st.int64(col + 6) != 0;
  if (!st.isNull(col + 5)) return st.text(col + 5);
  return nullptr;
}

TaskData taskFromColumns(store::Stmt& st) {
  TaskData t;
  t.id = st.text(0);
  const std::string_view data = st.textView(1);
  t.title = recordField(data, "title");
  t.icon = recordField(data, "icon");
  t.createdAt = st.isNull(2) ? std::string() : st.text(2);
  t.updatedAt = st.isNull(3) ? std::string() : st.text(3);
  t.parentId = st.isNull(4) ? Json() : Json(st.text(4));
  t.workspaceId = st.isNull(5) ? std::string() : st.text(5);
  return t;
}

namespace {

// Many tasks: one pass over the whole values index costs less than a seek per task.
constexpr size_t kScanAtTasks = 256;
// More objects written since the last list than this: read everything again.
constexpr size_t kReloadAtChanges = 2000;

const std::string& rowsSql() {
  static const std::string sql =
      std::string("SELECT ") + store::kPropertyValueColumns + " FROM properties INDEXED BY \"properties._values\"";
  return sql;
}

// Rows come in object order from the values index; `find` maps an object id to the task
// collecting its values (null: not a listed task).
template <typename Find>
void takeRows(store::Stmt& rows, Find&& find) {
  TaskData* current = nullptr;
  std::string currentId;
  while (rows.step()) {
    const std::string_view key = rows.textView(1);
    if (!isTaskKey(key)) continue;
    const std::string_view oid = rows.textView(0);
    if (oid != currentId) {
      currentId = oid;
      current = find(currentId);
    }
    if (!current) continue;
    Json v = columnValue(rows, 0);
    if (!v.is_null()) current->values.emplace_back(std::string(key), std::move(v));
  }
}

}  // namespace

// What the observer notes between lists. It runs inside writers' transactions with the
// store's connection held, so it only ever takes this mutex.
struct TaskCache::Changes {
  std::mutex mu;
  std::unordered_set<std::string> objects;
  bool everything = true;
};

struct TaskCache::Listing {
  struct Entry {
    std::string head;  // the view up to the child counts
    std::string createdAt, parentId;
    bool done = false;
  };
  using Node = std::pair<const std::string, Entry>;
  std::string workspaceId;
  std::unordered_map<std::string, Entry> tasks;
  // Newest first (created_at, then id, descending); sorted again only after a task came,
  // went or changed its creation time. Map nodes keep their address.
  std::vector<const Node*> order;
  bool reorder = false;

  void clear() {
    tasks.clear();
    order.clear();
    reorder = false;
  }
  void put(TaskData&& t) {
    Entry e;
    e.head.reserve(512);
    appendTaskViewHead(e.head, t);
    e.createdAt = std::move(t.createdAt);
    if (t.parentId.is_string()) e.parentId = t.parentId.get<std::string>();
    e.done = t.status() == kDoneStatus;
    auto [it, added] = tasks.try_emplace(std::move(t.id));
    if (added || it->second.createdAt != e.createdAt) reorder = true;
    it->second = std::move(e);
  }
  void drop(const std::string& id) {
    if (tasks.erase(id)) reorder = true;
  }
  const std::vector<const Node*>& ordered() {
    if (reorder || order.size() != tasks.size()) {
      order.clear();
      order.reserve(tasks.size());
      for (const auto& node : tasks) order.push_back(&node);
      std::sort(order.begin(), order.end(), [](const Node* a, const Node* b) {
        if (a->second.createdAt != b->second.createdAt) return a->second.createdAt > b->second.createdAt;
        return a->first > b->first;
      });
      reorder = false;
    }
    return order;
  }

  void loadAll(store::Db& db) {
    clear();
    std::vector<TaskData> read;
    std::unordered_map<std::string, size_t> index;
    store::Stmt objects(db, std::string("SELECT ") + kTaskColumns +
                                " FROM objects o WHERE o.workspace_id = ?1 AND o.type = 'task' AND COALESCE(o.is_deleted, 0) = 0");
    objects.bind(1, workspaceId);
    while (objects.step()) {
      index.emplace(objects.text(0), read.size());
      read.push_back(taskFromColumns(objects));
    }
    auto find = [&](const std::string& id) -> TaskData* {
      auto it = index.find(id);
      return it == index.end() ? nullptr : &read[it->second];
    };
    if (read.size() >= kScanAtTasks) {
      store::Stmt rows(db, rowsSql());
      takeRows(rows, find);
    } else {
      store::Stmt rows(db, rowsSql() + " WHERE object_id = ?1");
      for (const auto& t : read) {
        rows.reset();
        rows.bind(1, t.id);
        takeRows(rows, find);
      }
    }
    tasks.reserve(read.size());
    for (auto& t : read) put(std::move(t));
  }

  // The object as the store has it now: listed again, or left out.
  void reload(store::Db& db, const std::string& id) {
    auto& obj = db.prepared(std::string("SELECT ") + kTaskColumns +
                            " FROM objects o WHERE o.id = ?1 AND o.workspace_id = ?2 AND o.type = 'task' AND "
                            "COALESCE(o.is_deleted, 0) = 0");
    obj.bind(1, id).bind(2, workspaceId);
    if (!obj.step()) {
      obj.reset();
      drop(id);
      return;
    }
    TaskData t = taskFromColumns(obj);
    obj.reset();
    auto& rows = db.prepared(rowsSql() + " WHERE object_id = ?1");
    rows.bind(1, id);
    takeRows(rows, [&](const std::string&) { return &t; });
    rows.reset();
    put(std::move(t));
  }

  std::string text() {
    std::unordered_map<std::string_view, ChildCounts> counts;
    size_t bytes = 2;
    for (const auto& [id, e] : tasks) {
      bytes += e.head.size() + 96;
      if (e.parentId.empty()) continue;
      auto& c = counts[e.parentId];
      ++c.children;
      if (e.done) ++c.completed;
    }
    std::string out;
    out.reserve(bytes);
    out.push_back('[');
    for (const Node* node : ordered()) {
      if (out.size() > 1) out.push_back(',');
      out += node->second.head;
      auto c = counts.find(node->first);
      appendTaskViewCounts(out, c == counts.end() ? ChildCounts{} : c->second);
    }
    out.push_back(']');
    return out;
  }
};

TaskCache::TaskCache() : changes_(std::make_shared<Changes>()), listing_(std::make_unique<Listing>()) {}
TaskCache::~TaskCache() = default;

std::string TaskCache::list(store::LocalStore& store, const std::string& ws) {
  std::lock_guard lock(mu_);
  if (store.serial() != storeSerial_) {
    // A store opened since (or the first): its observer, and nothing known yet. The
    // observer keeps the change notes alive, not this cache.
    storeSerial_ = store.serial();
    changes_ = std::make_shared<Changes>();
    store.addWriteObserver([changes = changes_](const std::string& name, const Json& key, const Json* record,
                                                const Json* removed) {
      const bool objects = name == "objects", properties = name == "properties";
      if (!name.empty() && !objects && !properties) return;
      std::lock_guard l(changes->mu);
      if (name.empty() || key.is_null()) {
        changes->everything = true;
        return;
      }
      if (objects) {
        if (key.is_string()) changes->objects.insert(key.get<std::string>());
        return;
      }
      const Json* row = record ? record : removed;
      if (!row || !row->is_object()) return;
      auto k = row->find("key");
      auto o = row->find("object_id");
      if (k == row->end() || !k->is_string() || !isTaskKey(k->get_ref<const std::string&>())) return;
      if (o != row->end() && o->is_string()) changes->objects.insert(o->get<std::string>());
    });
  }
  // With the connection held no writer is between its first write and its commit, so
  // the notes cover everything committed and nothing else is half done.
  store.withDb([&](store::Db& db) {
    std::unordered_set<std::string> objects;
    bool everything = false;
    {
      std::lock_guard l(changes_->mu);
      objects.swap(changes_->objects);
      everything = changes_->everything;
      changes_->everything = false;
    }
    try {
      if (everything || listing_->workspaceId != ws || objects.size() > kReloadAtChanges) {
        listing_->workspaceId = ws;
        listing_->loadAll(db);
      } else {
        for (const auto& id : objects) listing_->reload(db, id);
      }
    } catch (...) {
      // Half read: start again from the store next time.
      listing_->clear();
      std::lock_guard l(changes_->mu);
      changes_->everything = true;
      throw;
    }
  });
  return listing_->text();
}

}  // namespace quorel::tasks
