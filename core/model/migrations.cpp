#include <optional>
#include <map>
#include <set>
#include <thread>

#include "core/base/base.hpp"
#include "core/model/object_model.hpp"
#include "core/store/local_store.hpp"
#include "core/store/settings_store.hpp"
#include "core/store/sqlite.hpp"
#include "core/sync/sync_queue.hpp"
#include "quorel/names/model.hpp"

namespace quorel::model {

namespace {
std::string str(const Json& rec, const char* field) {
  auto it = rec.find(field);
  return it != rec.end() && it->is_string() ? it->get<std::string>() : std::string();
}
constexpr const char* kIdFlag = names::kSettingId15migratedV3;
}  // namespace

bool ObjectModel::migrateIdentifiers() {
  if (ctx_.settings->get(kIdFlag)) return false;
  auto& st = *ctx_.store;
  // Usually every identifier already has 15 characters: answer that without reading
  // every record.
  bool anyShort = false;
  st.withDb([&](store::Db& db) {
    // Every place an identifier is kept, not only the record keys: a row or body of an
    // object renamed earlier, or a queue entry naming one, still needs the full check.
    anyShort = db.scalarInt(
                   "SELECT EXISTS (SELECT 1 FROM objects WHERE length(id) != 15 OR length(parent_id) != 15) OR "
                   "EXISTS (SELECT 1 FROM objectTypes WHERE length(id) != 15) OR "
                   "EXISTS (SELECT 1 FROM properties WHERE length(id) != 15 OR length(object_id) != 15) OR "
                   "EXISTS (SELECT 1 FROM content WHERE length(object_id) != 15) OR "
                   "EXISTS (SELECT 1 FROM syncQueue WHERE length(json_extract(data, '$.recordId')) != 15 AND "
                   "instr(json_extract(data, '$.recordId'), ':') = 0)") != 0;
  });
  if (!anyShort) {
    ctx_.settings->set(kIdFlag, "1");
    return false;
  }
  bool rewrote = false;
  // The reads share the transaction of the rewrite, so another process's write made
  // between them cannot be lost.
  st.transaction([&] {
    const auto objects = st.getAll("objects");
    const auto types = st.getAll("objectTypes");
    const auto rows = st.getAll("properties");
    const auto bodies = st.getAll("content");
    const auto queue = st.getAll("syncQueue");

    // Normalising is not one-to-one ("abc" and "abc0" both give "abc000000000000"), so a
    // normalised id already in use gets a fresh identifier instead of overwriting.
    auto buildMap = [&](const std::vector<Json>& records) {
      std::set<std::string> taken;
      for (const auto& r : records)
        if (str(r, "id").size() == 15) taken.insert(str(r, "id"));
      std::map<std::string, std::string> map;
      for (const auto& r : records) {
        const std::string id = str(r, "id");
        if (id.empty() || id.size() == 15) continue;
        std::string to = normalizeId(id);
        while (taken.count(to)) to = newId(*ctx_.random);
        taken.insert(to);
        map[id] = to;
      }
      return map;
    };
    const auto objMap = buildMap(objects);
    const auto typeMap = buildMap(types);
    const auto rowMap = buildMap(rows);
    auto mapObj = [&](const Json& v) -> Json {
      if (!v.is_string()) return v;
      auto it = objMap.find(v.get<std::string>());
      return it == objMap.end() ? v : Json(it->second);
    };
    auto refersToMapped = [&](const Json& e) {
      const std::string rid = str(e, "recordId");
      if (objMap.count(rid) || typeMap.count(rid) || rowMap.count(rid)) return true;
      auto payload = parseJsonOrDiscarded(str(e, "payload"));
      if (!payload.is_object()) return false;
      for (const char* f : {"object_id", "parent_id", "id"})
        if (payload.contains(f) && payload[f].is_string()) {
          const std::string v = payload[f];
          if (objMap.count(v) || (std::string_view(f) == "id" && (typeMap.count(v) || rowMap.count(v)))) return true;
        }
      return false;
    };
    bool work = !objMap.empty() || !typeMap.empty() || !rowMap.empty();
    for (const auto& r : rows)
      if (objMap.count(str(r, "object_id"))) work = true;
    for (const auto& e : queue)
      if (refersToMapped(e)) work = true;
    if (!work) return;

    // Every store in the same transaction: a crash part-way must not leave bodies and
    // rows pointing at identifiers that no longer exist.
    st.transaction([&] {
      for (auto o : objects) {
        const std::string id = str(o, "id");
        const Json newId = mapObj(o["id"]), newParent = mapObj(o.value("parent_id", Json()));
        if (newId == o["id"] && newParent == o.value("parent_id", Json())) continue;
        if (newId != o["id"]) st.remove("objects", id);
        o["id"] = newId;
        o["parent_id"] = newParent;
        o["_dirty"] = true;
        st.put("objects", o);
      }
      for (auto t : types) {
        auto it = typeMap.find(str(t, "id"));
        if (it == typeMap.end()) continue;
        st.remove("objectTypes", t["id"]);
        t["id"] = it->second;
        t["_dirty"] = true;
        st.put("objectTypes", t);
      }
      for (auto b : bodies) {
        auto it = objMap.find(str(b, "object_id"));
        if (it == objMap.end()) continue;
        st.remove("content", b["object_id"]);
        b["object_id"] = it->second;
        b["_dirty"] = true;
        st.put("content", b);
      }
      for (auto r : rows) {
        auto it = rowMap.find(str(r, "id"));
        const Json newObj = mapObj(r.value("object_id", Json()));
        if (it == rowMap.end() && newObj == r.value("object_id", Json())) continue;
        if (it != rowMap.end()) {
          st.remove("properties", r["id"]);
          r["id"] = it->second;
        }
        r["object_id"] = newObj;
        r["_dirty"] = true;
        st.put("properties", r);
      }
      for (auto e : queue) {
        if (!refersToMapped(e)) continue;
        const std::string collection = str(e, "collection");
        std::string rid = str(e, "recordId");
        if (collection == "object_types") {
          if (auto it = typeMap.find(rid); it != typeMap.end()) rid = it->second;
        } else if (collection == "object_properties") {
          if (auto it = rowMap.find(rid); it != rowMap.end()) {
            rid = it->second;
          } else if (auto colon = rid.find(':'); colon != std::string::npos) {
            // "<objectId>:<key>" of a row that no longer exists.
            rid = mapObj(rid.substr(0, colon)).get<std::string>() + rid.substr(colon);
          } else if (rid.size() != 15) {
            rid = normalizeId(rid);
          }
        } else if (auto it = objMap.find(rid); it != objMap.end()) {
          rid = it->second;
        }
        auto payload = parseJsonOrDiscarded(str(e, "payload"));
        if (payload.is_object()) {
          for (const char* f : {"object_id", "parent_id"})
            if (payload.contains(f)) payload[f] = mapObj(payload[f]);
          if (payload.contains("id") && payload["id"].is_string()) {
            const std::string pid = payload["id"];
            if (collection == "object_properties") {
              if (auto it = rowMap.find(pid); it != rowMap.end()) payload["id"] = it->second;
            } else if (collection == "object_types") {
              if (auto it = typeMap.find(pid); it != typeMap.end()) payload["id"] = it->second;
            } else {
              payload["id"] = mapObj(payload["id"]);
            }
          }
          e["payload"] = jsStringify(payload);
        }
        e["recordId"] = rid;
        e["resourceKey"] = sync::resourceKey(collection, rid, payload.is_object() ? payload : Json::object());
        st.put("syncQueue", e);
      }
    });
    rewrote = true;
  });
  ctx_.settings->set(kIdFlag, "1");
  if (!rewrote) return false;
  emitPlain(kObjectsChanged);
  return true;
}

int ObjectModel::enqueueUnqueuedDirty() {
  if (!ctx_.queue || tier() != "cloud") return 0;
  int queued = 0;
  // Background work: a record that cannot be queued (a locked vault) waits for the
  // next start or manual sync and never stops the others.
  auto add = [&](const std::string& collection, const std::string& recordId, const std::string& op, const std::string& ws,
                 const std::function<Json()>& payload) {
    if (ws.empty()) return;
    try {
      const Json p = payload();
      if (ctx_.queue->hasEntry(ws, sync::resourceKey(collection, recordId, p))) return;
      ctx_.queue->enqueue(collection, recordId, op, p, ws);
      ++queued;
    } catch (const std::exception& e) {
      note("warn", "sync", "safetyNet:notQueued", Json{{"collection", collection}, {"recordId", recordId}, {"error", e.what()}});
    }
  };
  // Only dirty records that no queue entry names are read and turned into payloads:
  // with many edits waiting to be sent, building every payload and reading every
  // entry to find the few missing ones made each start pay for all of them.
  static const char* kTypes =
      "SELECT t.workspace_id, t.data FROM objectTypes t WHERE t._dirty = 1 AND NOT EXISTS (SELECT 1 FROM syncQueue q "
      "WHERE q.workspaceId = t.workspace_id AND q.resourceKey = 'object_types:' || t.id)";
  static const char* kObjects =
      "SELECT o.workspace_id, o.data FROM objects o WHERE o._dirty = 1 AND NOT EXISTS (SELECT 1 FROM syncQueue q "
      "WHERE q.workspaceId = o.workspace_id AND q.resourceKey = 'objects:' || o.id) ORDER BY o.id";
  static const char* kBodies =
      "SELECT o.workspace_id, c.data FROM content c JOIN objects o ON o.id = c.object_id WHERE c._dirty = 1 AND NOT "
      "EXISTS (SELECT 1 FROM syncQueue q WHERE q.workspaceId = o.workspace_id AND q.resourceKey = 'content:' || "
      "c.object_id)";
  static const char* kRows =
      "SELECT o.workspace_id, p.data FROM properties p JOIN objects o ON o.id = p.object_id WHERE p._dirty = 1 AND NOT "
      "EXISTS (SELECT 1 FROM syncQueue q WHERE q.workspaceId = o.workspace_id AND q.resourceKey = "
      "'object_properties:' || p.object_id || ':' || COALESCE(p.key, p.id))";
  // Usually nothing is missing. That is found out on a read connection of its own:
  // the dirty rows lie scattered through the file, and the shared connection's mapping
  // would take a page fault for each at the first start. Only when something is
  // missing does the check run again, inside the write transaction that queues it.
  // The question alone is answered from indexes: the unsynced-record indexes hold each
  // record's workspace or object and key, "objects._workspace_of" a body's or a row's
  // workspace, and the queue's resource index the entries; no record is read. (A file
  // this version cannot migrate lacks those indexes: the record-reading queries answer.)
  static const char* kAnyMissing[] = {
      "SELECT 1 FROM objectTypes t WHERE t._dirty = 1 AND NOT EXISTS (SELECT 1 FROM syncQueue q WHERE q.workspaceId = "
      "t.workspace_id AND q.resourceKey = 'object_types:' || t.id) LIMIT 1",
      "SELECT 1 FROM objects o WHERE o._dirty = 1 AND NOT EXISTS (SELECT 1 FROM syncQueue q WHERE q.workspaceId = "
      "o.workspace_id AND q.resourceKey = 'objects:' || o.id) LIMIT 1",
      "SELECT 1 FROM content c JOIN objects o INDEXED BY \"objects._workspace_of\" ON o.id = c.object_id WHERE "
      "c._dirty = 1 AND NOT EXISTS (SELECT 1 FROM syncQueue q WHERE q.workspaceId = o.workspace_id AND q.resourceKey = "
      "'content:' || c.object_id) LIMIT 1",
      "SELECT 1 FROM properties p JOIN objects o INDEXED BY \"objects._workspace_of\" ON o.id = p.object_id WHERE "
      "p._dirty = 1 AND NOT EXISTS (SELECT 1 FROM syncQueue q WHERE q.workspaceId = o.workspace_id AND q.resourceKey = "
      "'object_properties:' || p.object_id || ':' || COALESCE(p.key, p.id)) LIMIT 1"};
  static const char* kReadingMissing[] = {kTypes, kObjects, kBodies, kRows};
  bool missing = false;
  ctx_.store->withScanDb([&](store::Db& db) {
    // Unsynced bodies and rows each look up their object's workspace, at scattered places
    // in that index: with the page cache cold, its pages are asked for all at once.
    std::jthread ahead;
    {
      store::Stmt any(db, "SELECT EXISTS (SELECT 1 FROM content WHERE _dirty = 1) OR EXISTS (SELECT 1 FROM properties "
                          "WHERE _dirty = 1)");
      if (any.step() && any.int64(0)) ahead = store::readTreeAhead(db, "objects._workspace_of");
    }
    for (size_t i = 0; i < 4 && !missing; ++i) {
      std::optional<store::Stmt> st;
      try {
        st.emplace(db, kAnyMissing[i]);
      } catch (const store::SqliteError&) {
        st.emplace(db, kReadingMissing[i]);
      }
      missing = st->step();
    }
  });
  if (!missing) return 0;
  auto dirty = [&](const char* sql) {
    std::vector<std::pair<std::string, Json>> out;  // (workspace, record)
    ctx_.store->withDb([&](store::Db& db) {
      store::Stmt st(db, sql);
      while (st.step()) {
        auto rec = parseJsonOrDiscarded(st.textView(1));
        if (rec.is_object()) out.emplace_back(st.isNull(0) ? std::string() : st.text(0), std::move(rec));
      }
    });
    return out;
  };
  ctx_.store->transaction([&] {
    for (auto& [ws, t] : dirty(kTypes))
      add("object_types", str(t, "id"), "create", ws, [&, t = t] { return remoteType(t); });
    // Parents before children, so that the service never sees a child first.
    auto objects = dirty(kObjects);
    std::set<std::string> pending;
    for (const auto& [_, o] : objects) pending.insert(str(o, "id"));
    std::set<std::string> done;
    for (size_t pass = 0; pass <= objects.size() && done.size() < objects.size(); ++pass)
      for (const auto& [ws, o] : objects) {
        const std::string id = str(o, "id"), parent = str(o, "parent_id");
        if (done.count(id)) continue;
        // A parent still waiting goes first; a cycle is broken on the last pass.
        if (pending.count(parent) && !done.count(parent) && parent != id && pass < objects.size()) continue;
        add("objects", id, "create", ws, [&] { return objectPayload(o); });
        done.insert(id);
      }
    for (auto& [ws, b] : dirty(kBodies))
      add("content", str(b, "object_id"), "update", ws,
          [&] { return contentPayload(str(b, "object_id"), str(b, "content"), str(b, "updated_at")); });
    for (auto& [ws, r] : dirty(kRows))
      add("object_properties", str(r, "id"), "update", ws, [&] { return propertyPayload(r, ws); });
  });
  return queued;
}

void ObjectModel::migrateRecordFormat(const std::string& ws, const Progress& progress) {
  struct Step {
    int from, to;
    std::function<std::optional<Json>(Json)> run;  // the record to write, if changed
  };
  static const std::vector<Step> steps = {
      {0, 1, [](Json o) -> std::optional<Json> {
         if (o.contains("format_version") && !o["format_version"].is_null()) return std::nullopt;
         o["format_version"] = 1;
         return o;
       }},
  };
  const std::string key = "quorel:schema:migrated:" + ws;
  int version = 0;
  if (auto v = ctx_.settings->get(key)) version = std::atoi(v->c_str());
  if (version >= kCurrentFormatVersion) return;
  std::vector<const Step*> todo;
  for (const auto& s : steps)
    if (s.from >= version && s.to <= kCurrentFormatVersion) todo.push_back(&s);
  std::sort(todo.begin(), todo.end(), [](const Step* a, const Step* b) { return a->from < b->from; });
  int expect = version;
  for (const Step* s : todo) {
    if (s->from != expect)
      throw EngineError("Migration gap: no migration from v" + std::to_string(expect) + " to v" + std::to_string(s->from));
    expect = s->to;
  }
  for (const Step* s : todo) {
    const std::string label = "v" + std::to_string(s->from) + " \xE2\x86\x92 v" + std::to_string(s->to);
    try {
      int total = 0;
      // Read and rewritten in one transaction: an edit made meanwhile is not overwritten.
      ctx_.store->transaction([&] {
        auto objects = ctx_.store->getAllByIndex("objects", "_index_ws", ws);
        std::erase_if(objects, [](const Json& o) { return o.value("is_deleted", false) == true; });
        total = static_cast<int>(objects.size());
        if (progress) progress(0, total, "Migrating schema " + label + "\xE2\x80\xA6");
        for (auto& o : objects)
          if (auto out = s->run(o)) ctx_.store->put("objects", *out);
      });
      ctx_.settings->set(key, std::to_string(s->to));
      if (progress) progress(total, total, "Migrating schema " + label + "\xE2\x80\xA6");
    } catch (...) {
      if (progress) progress(0, 0, "Migration failed at " + label);
      throw;
    }
  }
  if (progress) progress(1, 1, "Migration complete");
}

}  // namespace quorel::model
