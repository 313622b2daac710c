#include "core/tasks/task_cache.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/store/local_store.hpp"
#include "core/store/object_write_notes.hpp"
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
  recordFields(data, "title", "icon", t.title, t.icon);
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

// A fresh buffer of megabytes is faulted in 4 KiB at a time as it is first written, which
// on a virtualised machine costs more than filling it; transparent huge pages take one
// fault per 2 MiB. Only a hint to the kernel.
void preferHugePages(std::string& s) {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<uintptr_t>(s.data());
  const uintptr_t from = (begin + kHuge - 1) & ~(kHuge - 1), to = (begin + s.capacity()) & ~(kHuge - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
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

struct TaskCache::Listing {
  struct Entry {
    std::string head;  // the view up to the child counts
    std::string createdAt, parentId;
    bool done = false;
    const ChildCounts* counts = nullptr;  // its listed children, in `children`
  };
  using Node = std::pair<const std::string, Entry>;
  std::string workspaceId;
  std::unordered_map<std::string, Entry> tasks;
  // Parent id -> its listed children, kept up to date by every put and drop, so a list
  // after a write counts nothing again. Entries stay (at zero) until everything is read
  // again: an entry's address is held by the task it counts for.
  std::unordered_map<std::string, ChildCounts> children;
  // Newest first (created_at, then id, descending). A task that comes, goes or changes
  // its creation time moves by a binary search; a whole read is sorted once.
  std::vector<const Node*> order;
  std::string scratch;

  static bool newer(const Node* a, const Node* b) {
    if (a->second.createdAt != b->second.createdAt) return a->second.createdAt > b->second.createdAt;
    return a->first > b->first;
  }
  void unplace(const Node* node) {
    auto it = std::lower_bound(order.begin(), order.end(), node, newer);
    if (it != order.end() && *it == node) order.erase(it);
  }
  void place(const Node* node) { order.insert(std::upper_bound(order.begin(), order.end(), node, newer), node); }
  void tally(const Entry& e, int sign) {
    if (e.parentId.empty()) return;
    auto& c = children[e.parentId];
    c.children += sign;
    if (e.done) c.completed += sign;
  }

  void clear() {
    tasks.clear();
    children.clear();
    order.clear();
  }
  // `bulk`: part of a whole read, placed in order by the caller.
  void put(TaskData&& t, bool bulk = false) {
    Entry e;
    // Built in a buffer kept between tasks, then copied at its size: twenty thousand heads
    // with room to spare would be megabytes more to fault in.
    scratch.clear();
    appendTaskViewHead(scratch, t);
    e.head = scratch;
    e.createdAt = std::move(t.createdAt);
    if (t.parentId.is_string()) e.parentId = t.parentId.get<std::string>();
    e.done = t.status() == kDoneStatus;
    auto it = tasks.find(t.id);
    if (it == tasks.end()) {
      it = tasks.emplace(std::move(t.id), std::move(e)).first;
      it->second.counts = &children[it->first];
      tally(it->second, 1);
      if (bulk) order.push_back(&*it);
      else place(&*it);
      return;
    }
    Entry& old = it->second;
    tally(old, -1);
    const bool moved = old.createdAt != e.createdAt;
    if (moved) unplace(&*it);
    e.counts = old.counts;
    old = std::move(e);
    tally(old, 1);
    if (moved) place(&*it);
  }
  void drop(const std::string& id) {
    auto it = tasks.find(id);
    if (it == tasks.end()) return;
    tally(it->second, -1);
    unplace(&*it);
    tasks.erase(it);
  }

  void loadAll(store::Db& db) {
    clear();
    // Counted from an index alone. When the tasks are a good part of the table, its pages
    // are requested all at once and it is read straight through: a seek per task visits
    // pages scattered through the file one after another, each a wait of its own when the
    // file is not in the page cache (a fresh start).
    std::int64_t count = 0, rows = 0;
    {
      auto& c = db.prepared(
          "SELECT (SELECT COUNT(*) FROM objects WHERE workspace_id = ?1 AND type = 'task'), (SELECT MAX(rowid) FROM objects)");
      c.bind(1, workspaceId);
      if (c.step()) count = c.int64(0), rows = c.int64(1);
      c.reset();
    }
    const bool scan = count * 4 > rows;
    std::jthread tableAhead, valuesAhead;
    if (scan) tableAhead = store::readTreeAhead(db, "objects");
    if (count >= static_cast<std::int64_t>(kScanAtTasks)) valuesAhead = store::readTreeAhead(db, "properties._values");
    std::vector<TaskData> read;
    read.reserve(static_cast<size_t>(count));
    std::unordered_map<std::string, size_t> index;
    index.reserve(static_cast<size_t>(count));
    store::Stmt objects(db, std::string("SELECT ") + kTaskColumns + " FROM objects o" + (scan ? " NOT INDEXED" : "") +
                                " WHERE o.workspace_id = ?1 AND o.type = 'task' AND COALESCE(o.is_deleted, 0) = 0");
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
    order.reserve(read.size());
    for (auto& t : read) put(std::move(t), true);
    sortOrder();
  }

  // Sorted on a copy of each creation time's first bytes (the whole of an ISO time), the
  // nodes compared only on a tie: comparing through the map's nodes, scattered across the
  // heap, waited on memory at nearly every step.
  void sortOrder() {
    struct Key {
      char created[24];
      const Node* node;
    };
    std::vector<Key> keys(order.size());
    for (size_t i = 0; i < order.size(); ++i) {
      const std::string& c = order[i]->second.createdAt;
      std::memset(keys[i].created, 0, sizeof keys[i].created);
      std::memcpy(keys[i].created, c.data(), std::min(c.size(), sizeof keys[i].created));
      keys[i].node = order[i];
    }
    std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
      if (const int d = std::memcmp(a.created, b.created, sizeof a.created)) return d > 0;
      return newer(a.node, b.node);
    });
    for (size_t i = 0; i < keys.size(); ++i) order[i] = keys[i].node;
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

  std::string text() const {
    size_t bytes = 2;
    for (const Node* node : order) bytes += node->second.head.size() + 96;
    std::string out;
    out.reserve(bytes);
    preferHugePages(out);
    out.push_back('[');
    for (const Node* node : order) {
      if (out.size() > 1) out.push_back(',');
      out += node->second.head;
      appendTaskViewCounts(out, *node->second.counts);
    }
    out.push_back(']');
    return out;
  }
};

TaskCache::TaskCache()
    : notes_(std::make_unique<store::ObjectWriteNotes>([](const std::string& key) { return isTaskKey(key); })),
      listing_(std::make_unique<Listing>()) {}
TaskCache::~TaskCache() = default;

std::string TaskCache::list(store::LocalStore& store, const std::string& ws) {
  std::lock_guard lock(mu_);
  store.withDb([&](store::Db& db) {
    auto written = notes_->take(store);
    try {
      if (written.everything || listing_->workspaceId != ws || written.objects.size() > kReloadAtChanges) {
        listing_->workspaceId = ws;
        listing_->loadAll(db);
      } else {
        for (const auto& id : written.objects) listing_->reload(db, id);
      }
    } catch (...) {
      // Half read: start again from the store next time.
      listing_->clear();
      notes_->owe();
      throw;
    }
  });
  return listing_->text();
}

}  // namespace quorel::tasks
