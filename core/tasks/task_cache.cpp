#include "core/tasks/task_cache.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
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

// The task as the store has it now (not trashed; in `ws` when given), with its task rows.
std::optional<TaskData> readTask(store::Db& db, const std::string& id, const std::string* ws) {
  auto& obj = db.prepared(std::string("SELECT ") + kTaskColumns +
                          " FROM objects o WHERE o.id = ?1 AND (?2 IS NULL OR o.workspace_id = ?2) AND o.type = 'task' AND "
                          "COALESCE(o.is_deleted, 0) = 0");
  obj.bind(1, id);
  if (ws) obj.bind(2, *ws);
  else obj.bindNull(2);
  if (!obj.step()) {
    obj.reset();
    return std::nullopt;
  }
  TaskData t = taskFromColumns(obj);
  obj.reset();
  auto& rows = db.prepared(rowsSql() + " WHERE object_id = ?1");
  rows.bind(1, id);
  takeRows(rows, [&](const std::string&) { return &t; });
  rows.reset();
  return t;
}

}  // namespace

void resolveTaskViews(store::Db& db) {
  std::vector<std::string> owed;
  {
    auto& st = db.prepared("SELECT id FROM task_views_stale");
    while (st.step()) owed.push_back(st.text(0));
    st.reset();
  }
  if (owed.empty()) return;
  std::string head;
  for (const auto& id : owed) {
    // The key holds the workspace and creation time, which a write may have changed.
    auto& drop = db.prepared("DELETE FROM task_views WHERE id = ?1");
    drop.bind(1, id);
    drop.run();
    auto t = readTask(db, id, nullptr);
    if (!t) continue;  // gone, trashed or no longer a task: not listed
    head.clear();
    appendTaskViewHead(head, *t);
    auto& put = db.prepared("INSERT INTO task_views (workspace_id, created_at, id, parent_id, done, head) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    put.bind(1, t->workspaceId).bind(2, t->createdAt).bind(3, id);
    if (t->parentId.is_string() && !t->parentId.get_ref<const std::string&>().empty()) put.bind(4, t->parentId.get_ref<const std::string&>());
    else put.bindNull(4);
    put.bind(5, t->status() == kDoneStatus ? 1 : 0).bind(6, head);
    put.run();
  }
  db.prepared("DELETE FROM task_views_stale").run();
}

void attachTaskViews(store::LocalStore& store) {
  if (store.readOnly()) return;
  store.addCommitHook("task_views", [](store::Db& db) { resolveTaskViews(db); });
}

struct TaskCache::Listing {
  struct Entry {
    // The view up to the child counts and the creation time, in `arena`.
    std::uint32_t head = 0, headLen = 0, created = 0, createdLen = 0;
    std::string parentId;
    bool done = false;
  };
  using Node = std::pair<const std::string, Entry>;
  std::string workspaceId;
  // Every head and creation time back to back in one buffer of huge pages: twenty thousand
  // allocations of their own cost more than the views' bytes, each first touch of a fresh
  // 4 KiB page a fault. Replaced texts stay until the garbage is a good part of it.
  std::string arena;
  size_t garbage = 0;
  std::unordered_map<std::string, Entry> tasks;
  // Parent id -> its listed children (parents only), kept up to date by every put and
  // drop, so a list after a write counts nothing again.
  std::unordered_map<std::string, ChildCounts> children;
  // Newest first (created_at, then id, descending). A task that comes, goes or changes
  // its creation time moves by a binary search; a whole read comes in this order.
  std::vector<const Node*> order;
  // A whole read of the stored views, in list order, until a write needs the map: the
  // first list of a process answers without twenty thousand map nodes to allocate.
  std::vector<std::pair<std::string, Entry>> rows;
  std::string scratch;

  std::string_view createdOf(const Entry& e) const { return {arena.data() + e.created, e.createdLen}; }
  std::string_view headOf(const Entry& e) const { return {arena.data() + e.head, e.headLen}; }
  auto newer() const {
    return [this](const Node* a, const Node* b) {
      const std::string_view ca = createdOf(a->second), cb = createdOf(b->second);
      if (ca != cb) return ca > cb;
      return a->first > b->first;
    };
  }
  void unplace(const Node* node) {
    auto it = std::lower_bound(order.begin(), order.end(), node, newer());
    if (it != order.end() && *it == node) order.erase(it);
  }
  void place(const Node* node) { order.insert(std::upper_bound(order.begin(), order.end(), node, newer()), node); }
  void tally(const Entry& e, int sign) {
    if (e.parentId.empty()) return;
    auto& c = children[e.parentId];
    c.children += sign;
    if (e.done) c.completed += sign;
  }

  void reserveArena(size_t bytes) {
    if (arena.capacity() >= bytes) return;
    arena.reserve(bytes);
    preferHugePages(arena);
  }
  std::uint32_t keep(std::string_view text) {
    if (arena.size() + text.size() > arena.capacity()) reserveArena(std::max(arena.capacity() * 2, arena.size() + text.size()));
    const auto at = static_cast<std::uint32_t>(arena.size());
    arena.append(text);
    return at;
  }
  void fill(Entry& e, std::string_view head, std::string_view created) {
    e.headLen = static_cast<std::uint32_t>(head.size());
    e.head = keep(head);
    e.createdLen = static_cast<std::uint32_t>(created.size());
    e.created = keep(created);
  }
  void forget(const Entry& e) { garbage += e.headLen + e.createdLen; }
  // Live texts copied to a fresh buffer once the replaced ones are most of it.
  void compact() {
    if (garbage < (size_t{1} << 20) || garbage * 2 < arena.size()) return;
    std::string old;
    old.swap(arena);
    const size_t live = old.size() - garbage;
    garbage = 0;
    reserveArena(std::max<size_t>(live * 2, size_t{1} << 20));
    for (auto& [id, e] : tasks)
      fill(e, std::string_view(old.data() + e.head, e.headLen), std::string_view(old.data() + e.created, e.createdLen));
  }

  void materialize() {
    if (rows.empty()) return;
    tasks.reserve(rows.size());
    order.reserve(rows.size());
    for (auto& [id, e] : rows) order.push_back(&*tasks.emplace(std::move(id), std::move(e)).first);
    // Its capacity stays for the next whole read (another process's commit): memory
    // already touched, where a fresh block would fault in again.
    rows.clear();
  }
  void clear() {
    tasks.clear();
    children.clear();
    order.clear();
    rows.clear();
    arena.clear();
    garbage = 0;
  }
  // `bulk`: part of a whole read, placed in order by the caller.
  void put(TaskData&& t, bool bulk = false) {
    materialize();
    Entry e;
    scratch.clear();
    appendTaskViewHead(scratch, t);
    if (t.parentId.is_string()) e.parentId = t.parentId.get<std::string>();
    e.done = t.status() == kDoneStatus;
    auto it = tasks.find(t.id);
    if (it == tasks.end()) {
      fill(e, scratch, t.createdAt);
      it = tasks.emplace(std::move(t.id), std::move(e)).first;
      tally(it->second, 1);
      if (bulk) order.push_back(&*it);
      else place(&*it);
      return;
    }
    Entry& old = it->second;
    tally(old, -1);
    const bool moved = createdOf(old) != t.createdAt;
    if (moved) unplace(&*it);
    forget(old);
    fill(e, scratch, t.createdAt);
    old = std::move(e);
    tally(old, 1);
    if (moved) place(&*it);
    compact();
  }
  // A view as "task_views" keeps it, in list order.
  void putView(std::string_view id, std::string_view createdAt, std::string_view parentId, bool done, std::string_view head) {
    auto& [key, e] = rows.emplace_back(std::string(id), Entry{});
    fill(e, head, createdAt);
    e.parentId = parentId;
    e.done = done;
    tally(e, 1);
  }
  void drop(const std::string& id) {
    materialize();
    auto it = tasks.find(id);
    if (it == tasks.end()) return;
    tally(it->second, -1);
    unplace(&*it);
    forget(it->second);
    tasks.erase(it);
    compact();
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
    reserveArena(read.size() * 512);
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
      const std::string_view c = createdOf(order[i]->second);
      std::memset(keys[i].created, 0, sizeof keys[i].created);
      std::memcpy(keys[i].created, c.data(), std::min(c.size(), sizeof keys[i].created));
      keys[i].node = order[i];
    }
    std::sort(keys.begin(), keys.end(), [cmp = newer()](const Key& a, const Key& b) {
      if (const int d = std::memcmp(a.created, b.created, sizeof a.created)) return d > 0;
      return cmp(a.node, b.node);
    });
    for (size_t i = 0; i < keys.size(); ++i) order[i] = keys[i].node;
  }

  // The object as the store has it now: listed again, or left out.
  void reload(store::Db& db, const std::string& id) {
    if (auto t = readTask(db, id, &workspaceId)) put(std::move(*t));
    else drop(id);
  }

  // The workspace's views as "task_views" keeps them, in one pass in list order. Views
  // owed by writes that committed without this process's commit hook (another program,
  // a statement outside a transaction) are brought up to date first, in a write of their
  // own. False when the store cannot say (read-only, or owed views that stay owed).
  bool loadViews(store::LocalStore& store, store::Db& db) {
    if (store.readOnly() || db.inTransaction()) return false;
    attachTaskViews(store);
    // Its pages requested all at once: one after another, each is a wait of its own in a
    // process that has not read them yet.
    std::jthread ahead = store::readTreeAhead(db, "task_views");
    for (int attempt = 0; attempt < 3; ++attempt) {
      // One snapshot: nothing committed between the check and the read.
      db.prepared("BEGIN").run();
      try {
        auto& owed = db.prepared("SELECT EXISTS (SELECT 1 FROM task_views_stale)");
        const bool stale = owed.step() && owed.int64(0) != 0;
        owed.reset();
        if (!stale) {
          clear();
          auto& st = db.prepared("SELECT id, created_at, parent_id, done, head FROM task_views WHERE workspace_id = ?1 "
                                 "ORDER BY created_at DESC, id DESC");
          st.bind(1, workspaceId);
          // Counted first (the pages it reads are the ones read next), so neither the
          // list nor the buffer of heads grows, copies and faults in again part way.
          auto& n = db.prepared("SELECT COUNT(*) FROM task_views WHERE workspace_id = ?1");
          n.bind(1, workspaceId);
          const auto count = static_cast<size_t>(n.step() ? n.int64(0) : 0);
          n.reset();
          rows.reserve(count);
          reserveArena(count * 512 + 4096);
          while (st.step())
            putView(st.textView(0), st.textView(1), st.isNull(2) ? std::string_view() : st.textView(2), st.int64(3) != 0, st.textView(4));
          st.reset();
        }
        db.prepared("COMMIT").run();
        if (!stale) return true;
      } catch (...) {
        if (db.inTransaction()) db.exec("ROLLBACK");
        throw;
      }
      store.transaction([] {});  // the commit hook resolves what is owed
    }
    return false;
  }

  std::string text() const {
    std::string out;
    static const ChildCounts none;
    auto each = [&](auto&& f) {
      if (!rows.empty()) {
        for (const auto& [id, e] : rows) f(id, e);
      } else {
        for (const Node* node : order) f(node->first, node->second);
      }
    };
    size_t bytes = 2;
    each([&](const std::string&, const Entry& e) { bytes += e.headLen + 96; });
    out.reserve(bytes);
    preferHugePages(out);
    out.push_back('[');
    each([&](const std::string& id, const Entry& e) {
      if (out.size() > 1) out.push_back(',');
      out += headOf(e);
      auto c = children.find(id);  // parents only
      appendTaskViewCounts(out, c == children.end() ? none : c->second);
    });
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
        if (!listing_->loadViews(store, db)) listing_->loadAll(db);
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

std::string TaskCache::listFromRecords(store::LocalStore& store, const std::string& ws) {
  Listing listing;
  listing.workspaceId = ws;
  store.withDb([&](store::Db& db) { listing.loadAll(db); });
  return listing.text();
}

}  // namespace quorel::tasks
