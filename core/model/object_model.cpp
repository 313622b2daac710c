#include "core/model/object_model.hpp"
#include "core/model/listing.hpp"

#include "core/base/json_members.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <set>
#include <span>
#include <thread>

#include "core/base/base.hpp"
#include "core/document/vocabulary.hpp"
#include "core/model/registry.hpp"
#include "core/model/values.hpp"
#include "core/store/diagnostics.hpp"
#include "core/store/local_store.hpp"
#include "core/store/settings_store.hpp"
#include "core/store/sqlite.hpp"
#include "core/sync/sync_queue.hpp"
#include "quorel/names/model.hpp"
#include "quorel/names/store.hpp"

namespace quorel::model {

namespace {
std::string str(const Json& rec, const char* field) {
  auto it = rec.find(field);
  return it != rec.end() && it->is_string() ? it->get<std::string>() : std::string();
}
Json optJson(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }

// Appends the JSON object `rec` to `out` without its top-level members named in `drop`,
// in one pass over the text: SQLite's json_remove parses and re-renders every record,
// which was most of the snapshot's time. Returns false (appending nothing) for text
// that is not a JSON object, so the caller can take the slow, forgiving path.
bool appendWithout(std::string& out, std::string_view rec, std::span<const std::string_view> drop) {
  const size_t mark = out.size();
  out.push_back('{');
  const bool whole = forEachJsonMember(rec, [&](std::string_view key, std::string_view member, std::string_view) {
    if (std::find(drop.begin(), drop.end(), key) == drop.end()) {
      if (out.size() > mark + 1) out.push_back(',');
      out.append(member);
    }
    return true;
  });
  if (!whole) {
    out.resize(mark);
    return false;
  }
  out.push_back('}');
  return true;
}

// The view of a stored object record: the record without its local bookkeeping fields.
// A row that is not an object as the store writes them is judged by the JSON reader, and
// one that is no object at all is left out (false).
bool appendObjectView(std::string& out, std::string_view rec) {
  static constexpr std::string_view kLocal[]{"_dirty", "format_version", "encrypted_title", "encrypted_icon",
                                              "encrypted_cover"};
  if (appendWithout(out, rec, kLocal)) return true;
  auto parsed = parseJsonOrDiscarded(rec);
  if (!parsed.is_object()) return false;
  for (auto f : kLocal) parsed.erase(std::string(f));
  out.append(jsStringify(parsed));
  return true;
}

void appendObjectTypes(std::string& out, store::Db& db, const std::string& ws) {
  store::Stmt types(db, "SELECT json_remove(data, '$._dirty') FROM objectTypes WHERE workspace_id = ?1");
  types.bind(1, ws);
  bool first = true;
  while (types.step()) {
    if (!first) out.push_back(',');
    first = false;
    out.append(types.textView(0));
  }
}
}  // namespace

ObjectModel::ObjectModel(ModelContext ctx) : ctx_(std::move(ctx)) {
  // Both are parsed from embedded JSON on first use (about 3 ms together), which was a
  // tenth of the first task completion of a process.
  warmUp_ = std::jthread([] {
    try {
      (void)isBuiltinType("page");
      Json doc = emptyDocument();
      (void)document::normalizeDocument(doc);
    } catch (...) {
      // Only a head start: the first real use builds them and reports any failure.
    }
  });
}

std::string ObjectModel::tier() const {
  auto t = ctx_.settings ? ctx_.settings->get(names::kSettingSyncTier) : std::nullopt;
  if (t && (*t == "cloud" || *t == "folder" || *t == "local")) return *t;
  return "local";
}

bool ObjectModel::queues() const { return tier() != "folder"; }
Encryption& ObjectModel::enc() { return ctx_.encryption ? *ctx_.encryption : noEncryption_; }
UserInfo ObjectModel::currentUser() const { return ctx_.user ? ctx_.user() : UserInfo{}; }

void ObjectModel::checkGuard(const std::string& ws) {
  if (ctx_.guard) ctx_.guard->check(ws);
}

void ObjectModel::enqueue(const std::string& collection, const std::string& recordId, const std::string& op,
                          Json payload, const std::string& ws) {
  if (!ctx_.queue || !queues() || ws.empty()) return;
  ctx_.queue->enqueue(collection, recordId, op, std::move(payload), ws);
}

void ObjectModel::note(const char* severity, const char* area, const std::string& event, const Json& details) {
  if (ctx_.diagnostics)
    ctx_.diagnostics->record(severity, area, event, details);
  else
    std::fprintf(stderr, "[%s] %s %s\n", area, event.c_str(), jsStringify(details).c_str());
}

void ObjectModel::emitPlain(const char* event) {
  ctx_.bus->emit(event);
  ctx_.bus->emit("storage");
}

std::optional<Json> ObjectModel::localObject(const std::string& id) { return ctx_.store->get("objects", id); }

Json ObjectModel::objectPayload(const Json& local) {
  Json payload = remoteObject(local);
  const std::string ws = str(local, "workspace_id");
  if (!enc().metadataEncrypted(ws)) return payload;
  // Throws the locked-vault error before anything is written.
  for (const char* f : {"title", "icon", "cover"})
    if (local.value(f, Json()).is_string())
      payload[f] = enc().encrypt(ws, local[f].get<std::string>(), std::string("objects.") + f + ":" + normalizeId(str(local, "id")));
  return payload;
}

Json ObjectModel::createObject(const CreateObjectInput& in) {
  checkGuard(in.workspaceId);
  const auto user = currentUser();
  const std::string id = newId(*ctx_.random);
  const std::string now = ctx_.clock->nowIso();
  Json icon = optJson(in.icon);
  if (icon.is_null() && !isBuiltinType(in.type))
    if (auto t = resolveCustomType(in.workspaceId, in.type)) icon = t->value("icon", Json());
  Json rec = {{"id", id},
              {"workspace_id", in.workspaceId},
              {"type", in.type},
              {"title", optJson(in.title)},
              {"encrypted_title", nullptr},
              {"icon", icon},
              {"encrypted_icon", nullptr},
              {"cover", nullptr},
              {"encrypted_cover", nullptr},
              {"parent_id", optJson(in.parentId)},
              {"created_by", optJson(user.id)},
              {"updated_by", optJson(user.id)},
              {"created_at", now},
              {"updated_at", now},
              {"is_deleted", false},
              {"deleted_at", nullptr},
              {"is_template", false},
              {"format_version", kCurrentFormatVersion},
              {"_dirty", true}};
  // The cloud tier creates remotely first once the cloud client is wired; until then it
  // is local first like the other tiers.
  Json schema = schemaOf(in.workspaceId, in.type);
  Json view;
  write([&](Change& c) {
    ctx_.store->put("objects", rec);
    enqueue("objects", id, "create", objectPayload(rec), in.workspaceId);
    if (typeHasBody(in.type)) {
      SaveContentOptions opts;
      opts.skipObjectTouch = true;
      opts.skipHistory = true;
      saveContent(id, emptyDocument(), opts);
    }
    if (schema.is_array() && !schema.empty()) {
      for (auto& e : schema)
        if (isBuiltinType(in.type)) e["required"] = false;
      upsertProperty(id, "__schema", "text", jsStringify(schema));
    }
    c.folderChanged.emplace_back(in.workspaceId, id);
    c.lifecycle("create", rec);
    view = objectView(rec, ctx_.store->getAllByIndex("properties", "_index_obj", id));
  });
  pushRecent(rec);
  return view;
}

Json ObjectModel::getObject(const std::string& id) {
  auto rec = localObject(id);
  // Until the cloud client is wired, a trashed local record is the best answer there is.
  if (!rec) throw EngineError("Object " + id + " not found");
  return objectView(*rec, ctx_.store->getAllByIndex("properties", "_index_obj", id));
}

std::optional<Json> ObjectModel::updateObject(const std::string& id, const Json& changes) {
  std::optional<Json> view;
  write([&](Change& c) {
    auto rec = localObject(id);
    if (!rec) return;
    const std::string ws = str(*rec, "workspace_id");
    checkGuard(ws);
    for (const char* f : {"title", "type", "icon", "cover", "parent_id", "is_template"}) {
      if (!changes.contains(f)) continue;
      (*rec)[f] = changes[f];
      if (std::string_view(f) == "title" || std::string_view(f) == "icon" || std::string_view(f) == "cover")
        (*rec)[std::string("encrypted_") + f] = nullptr;
    }
    if (changes.contains("is_template")) (*rec)["is_template"] = changes["is_template"] == Json(true);
    commitObject(c, *rec, "update");
    view = objectView(*rec, ctx_.store->getAllByIndex("properties", "_index_obj", id));
  });
  return view;
}

void ObjectModel::deleteObject(const std::string& id) {
  write([&](Change& c) {
    auto rec = localObject(id);
    if (!rec) return;
    checkGuard(str(*rec, "workspace_id"));
    (*rec)["is_deleted"] = true;
    (*rec)["deleted_at"] = ctx_.clock->nowIso();
    commitObject(c, *rec, "delete");
  });
}

void ObjectModel::restoreObject(const std::string& id) {
  write([&](Change& c) {
    auto rec = localObject(id);
    if (!rec) return;
    checkGuard(str(*rec, "workspace_id"));
    (*rec)["is_deleted"] = false;
    (*rec)["deleted_at"] = nullptr;
    commitObject(c, *rec, "update");
  });
}

void ObjectModel::permanentlyDeleteObject(const std::string& id) { removeForGood(id, std::nullopt); }

bool ObjectModel::removeForGood(const std::string& id, const std::optional<std::string>& trashedBefore) {
  bool removed = false;
  write([&](Change& c) {
    auto rec = localObject(id);
    if (!rec) return;
    // The purge chose this object on a read outside this transaction: one restored (or
    // trashed again) since then stays.
    if (trashedBefore && !(rec->value("is_deleted", false) == true && (*rec)["deleted_at"].is_string() &&
                           str(*rec, "deleted_at") < *trashedBefore))
      return;
    const std::string ws = str(*rec, "workspace_id");
    checkGuard(ws);
    // The object's rows, body and history go with it, and so do their unsent queue
    // entries: the service removes the remote ones with the object.
    for (const auto& row : ctx_.store->getAllByIndex("properties", "_index_obj", id)) {
      ctx_.store->remove("properties", row["id"]);
      if (ctx_.queue) ctx_.queue->dropUnsent(ws, sync::resourceKey("object_properties", str(row, "id"), row));
    }
    ctx_.store->remove("content", id);
    if (ctx_.queue) ctx_.queue->dropUnsent(ws, sync::resourceKey("content", id, Json::object()));
    for (const auto& h : ctx_.store->getAllByIndex("contentHistory", "_index_obj", id)) ctx_.store->remove("contentHistory", h["id"]);
    ctx_.store->remove("objects", id);
    enqueue("objects", id, "delete", Json{{"id", id}}, ws);
    c.folderRemoved.emplace_back(ws, id);
    c.lifecycle("delete", *rec);
    removed = true;
  });
  return removed;
}

std::vector<std::string> ObjectModel::purgeExpiredTrash() {
  constexpr std::int64_t kKeptMs = 30LL * 24 * 60 * 60 * 1000;
  const std::string cutoff = isoFromMs(ctx_.clock->nowMs() - kKeptMs);
  std::vector<std::string> expired;
  ctx_.store->withDb([&](store::Db& db) {
    store::Stmt st(db, "SELECT id, json_extract(data, '$.deleted_at') FROM objects WHERE is_deleted = 1");
    while (st.step()) {
      // A trashed record without its time was trashed before times were kept: it waits
      // for the next trashing rather than going at once.
      if (st.isNull(1)) continue;
      if (st.textView(1) < cutoff) expired.push_back(st.text(0));
    }
  });
  std::vector<std::string> purged;
  for (const auto& id : expired) {
    try {
      if (removeForGood(id, cutoff)) purged.push_back(id);
    } catch (const std::exception& e) {
      // One that cannot go (a read-only workspace, say) stays for the next round.
      if (ctx_.diagnostics) ctx_.diagnostics->record("warn", "trash", "trash:purgeFailed", Json{{"id", id}, {"error", e.what()}});
    }
  }
  return purged;
}

Json ObjectModel::duplicateObject(const std::string& id, const std::optional<std::string>& title,
                                  const std::optional<std::string>& parentId) {
  std::string copyId;
  write([&](Change&) {
    auto src = localObject(id);
    if (!src || (*src).value("is_deleted", false)) throw EngineError("Object " + id + " not found");
    CreateObjectInput in;
    in.workspaceId = str(*src, "workspace_id");
    in.type = str(*src, "type");
    in.title = title ? title : ((*src)["title"].is_string() ? std::optional(str(*src, "title")) : std::nullopt);
    in.icon = (*src)["icon"].is_string() ? std::optional(str(*src, "icon")) : std::nullopt;
    in.parentId = parentId ? parentId : ((*src)["parent_id"].is_string() ? std::optional(str(*src, "parent_id")) : std::nullopt);
    copyId = createObject(in)["id"];
    updateObject(copyId, {{"cover", (*src).value("cover", Json())}, {"is_template", (*src).value("is_template", false)}});
    Json body = loadContent(id, {true, std::nullopt});
    if (!body.is_null()) saveContent(copyId, body, {true, true});
    for (const auto& row : ctx_.store->getAllByIndex("properties", "_index_obj", id))
      upsertProperty(copyId, str(row, "key"), str(row, "value_type"), readValue(row));
  });
  return getObject(copyId);
}

std::vector<Json> ObjectModel::collectTree(const std::string& rootId) {
  std::vector<Json> out;
  auto root = localObject(rootId);
  if (!root) return out;
  std::set<std::string> seen{rootId};
  out.push_back(*root);
  for (size_t i = 0; i < out.size(); ++i) {
    const std::string parent = str(out[i], "id");
    ctx_.store->withDb([&](store::Db& db) {
      store::Stmt st(db, "SELECT data FROM objects WHERE parent_id = ?1 ORDER BY id");
      st.bind(1, parent);
      while (st.step()) {
        auto rec = parseJsonOrDiscarded(st.textView(0));
        if (rec.is_object() && seen.insert(str(rec, "id")).second) out.push_back(std::move(rec));
      }
    });
  }
  return out;
}

MovePreflight ObjectModel::moveObjectPreflight(const std::string& id, const std::string& target) {
  MovePreflight p;
  auto tree = collectTree(id);
  if (tree.empty()) return p;
  p.sameWorkspace = str(tree[0], "workspace_id") == target;
  p.objectCount = static_cast<int>(tree.size());
  for (const auto& o : tree) {
    if (o.value("encrypted_title", Json()).is_string()) p.hasEncryptedData = true;
    for (const auto& row : ctx_.store->getAllByIndex("properties", "_index_obj", o["id"])) {
      ++p.propertyCount;
      if (row.value("encrypted_value_text", Json()).is_string()) p.hasEncryptedData = true;
    }
    if (auto body = ctx_.store->get("content", o["id"])) {
      ++p.bodyCount;
      if (isEnvelope(str(*body, "content"))) p.hasEncryptedData = true;
    }
  }
  return p;
}

void ObjectModel::moveObjectToWorkspace(const std::string& id, const std::string& target) {
  write([&](Change& c) {
    auto tree = collectTree(id);
    if (tree.empty()) return;
    const std::string source = str(tree[0], "workspace_id");
    if (source == target) return;
    checkGuard(source);
    checkGuard(target);
    if (moveObjectPreflight(id, target).hasEncryptedData)
      throw EngineError(
          "This object or one of its sub-pages contains end-to-end encrypted data. Disable E2EE in the source "
          "workspace before moving it, or the target workspace will not be able to decrypt the content.");
    const std::string now = ctx_.clock->nowIso();
    // Unsent entries of the source workspace would be sent with the old workspace; they
    // move to the target, and a record never created remotely stays a create there.
    auto requeue = [&](const std::string& collection, const std::string& recordId, const Json& payload) {
      const bool neverSent = ctx_.queue && ctx_.queue->dropUnsent(source, sync::resourceKey(collection, recordId, payload));
      enqueue(collection, recordId, neverSent ? "create" : "update", payload, target);
    };
    for (auto& o : tree) {
      o["workspace_id"] = target;
      o["updated_at"] = now;
      o["_dirty"] = true;
      if (str(o, "id") == id) o["parent_id"] = nullptr;
      ctx_.store->put("objects", o);
      requeue("objects", str(o, "id"), objectPayload(o));
      // The rows and bodies go with their objects; without entries other devices would
      // see the moved objects empty until a manual sync.
      for (auto row : ctx_.store->getAllByIndex("properties", "_index_obj", o["id"])) {
        row["_dirty"] = true;
        ctx_.store->put("properties", row);
        requeue("object_properties", str(row, "id"), propertyPayload(row, target));
      }
      if (auto body = ctx_.store->get("content", o["id"])) {
        (*body)["_dirty"] = true;
        ctx_.store->put("content", *body);
        const std::string oid = str(*body, "object_id");
        // Bodies always travel as creates, sent or not.
        if (ctx_.queue) ctx_.queue->dropUnsent(source, sync::resourceKey("content", oid, Json::object()));
        enqueue("content", oid, "create", contentPayload(oid, str(*body, "content"), str(*body, "updated_at")), target);
      }
      c.folderRemoved.emplace_back(source, str(o, "id"));
      c.folderChanged.emplace_back(target, str(o, "id"));
      c.raise(kObjectsChanged, str(o, "id"));
    }
    c.custom.emplace_back(names::kObjectLifecycle, Json{{"event", "move"}, {"objectId", id}, {"targetWorkspaceId", target}});
  });
}

std::vector<Json> ObjectModel::listObjectsLocal(const std::string& ws, const std::optional<std::string>& type) {
  std::vector<Json> out;
  ctx_.store->withDb([&](store::Db& db) {
    // When the workspace holds most of the objects, one pass over the table beats a
    // lookup per index entry.
    bool scan = false;
    if (!type) {
      store::Stmt c(db, "SELECT (SELECT COUNT(*) FROM objects WHERE workspace_id = ?1), (SELECT COUNT(*) FROM objects)");
      c.bind(1, ws);
      if (c.step()) scan = c.int64(0) * 4 > c.int64(1);
    }
    std::string sql = std::string("SELECT data FROM objects") + (scan ? " NOT INDEXED" : "") +
                      " WHERE workspace_id = ?1" + (type ? " AND type = ?2" : "") + " AND COALESCE(is_deleted, 0) = 0";
    store::Stmt st(db, sql);
    st.bind(1, ws);
    if (type) st.bind(2, *type);
    while (st.step()) {
      auto rec = parseJsonOrDiscarded(st.textView(0));
      if (rec.is_object()) out.push_back(std::move(rec));
    }
  });
  std::sort(out.begin(), out.end(), [](const Json& a, const Json& b) {
    return a["id"].get_ref<const std::string&>() < b["id"].get_ref<const std::string&>();
  });
  return out;
}

namespace {
// A fresh buffer of many megabytes is faulted in 4 KiB at a time as it is first written,
// which on a virtualised machine cost more than filling it (about 60 ms for 16 MB);
// transparent huge pages take one fault per 2 MiB. Only a hint to the kernel.
void preferHugePages(std::string& s) {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<uintptr_t>(s.data());
  const uintptr_t from = (begin + kHuge - 1) & ~(kHuge - 1), to = (begin + s.capacity()) & ~(kHuge - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}
}  // namespace

std::string ObjectModel::workspaceSnapshotJson(const std::string& ws) {
  const auto started = std::chrono::steady_clock::now();
  std::int64_t count = 0;
  std::string out = "{\"objects\":[";
  // Committed records only: the snapshot is never taken inside a write.
  ctx_.store->withScanDb([&](store::Db& db) {
    bool scan = false;
    {
      // Counting every object read a whole index page by page (150 ms with the cache
      // cold); the largest rowid bounds the count from above at the cost of one path
      // down the table, and the workspace's entries are counted in an index read ahead.
      std::jthread ahead = store::readTreeAhead(db, "objects._index_ws");
      std::optional<store::Stmt> c;
      try {
        c.emplace(db, "SELECT (SELECT COUNT(*) FROM objects INDEXED BY \"objects._index_ws\" WHERE workspace_id = ?1), "
                      "(SELECT MAX(rowid) FROM objects)");
      } catch (const store::SqliteError&) {  // a newer file without that index, read-only
        c.emplace(db, "SELECT (SELECT COUNT(*) FROM objects WHERE workspace_id = ?1), (SELECT MAX(rowid) FROM objects)");
      }
      c->bind(1, ws);
      if (c->step()) {
        scan = c->int64(0) * 4 > c->int64(1);
        // About one record's view each, and room for the reply's wrapping (replyJson).
        out.reserve(static_cast<size_t>(c->int64(0)) * 400 + 64);
        preferHugePages(out);
      }
    }
    // The table's pages are requested all at once while the scan below reads them.
    std::jthread ahead;
    if (scan) ahead = store::readTreeAhead(db, "objects");
    // The view is the record without its local bookkeeping fields.
    store::Stmt st(db, std::string("SELECT data FROM objects") + (scan ? " NOT INDEXED" : "") +
                           " WHERE workspace_id = ?1 AND COALESCE(is_deleted, 0) = 0");
    st.bind(1, ws);
    bool first = true;
    while (st.step()) {
      if (!first) out.push_back(',');
      if (!appendObjectView(out, st.textView(0))) {
        if (!first) out.pop_back();
        continue;
      }
      first = false;
      ++count;
    }
    out += "],\"objectTypes\":[";
    appendObjectTypes(out, db, ws);
    out += "]}";
  });
  if (ctx_.diagnostics)
    ctx_.diagnostics->recordPerformance(
        "workspaceHydrationLocal", "workspaceSnapshot", "ok",
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count(), ws, count);
  return out;
}

std::string ObjectModel::workspaceSnapshotPageJson(const std::string& ws, std::int64_t after, std::int64_t limit) {
  limit = std::clamp<std::int64_t>(limit, 1, 10000);
  std::string out = "{\"objects\":[";
  std::int64_t rows = 0, last = after;
  ctx_.store->withScanDb([&](store::Db& db) {
    // Storage order: a record written while the pages are read (a new row) comes later. The
    // table is walked from the cursor: through a workspace index SQLite would gather and
    // sort all of the workspace's rows for every page. All pages together walk the table once.
    store::Stmt st(db, "SELECT rowid, data FROM objects NOT INDEXED WHERE rowid > ?2 AND workspace_id = ?1 AND "
                       "COALESCE(is_deleted, 0) = 0 ORDER BY rowid LIMIT ?3");
    st.bind(1, ws).bind(2, after).bind(3, limit);
    bool first = true;
    while (st.step()) {
      ++rows;
      last = st.int64(0);
      if (!first) out.push_back(',');
      if (appendObjectView(out, st.textView(1)))
        first = false;
      else if (!first)
        out.pop_back();
    }
    out += "]";
    if (after != 0) return;
    out += ",\"objectTypes\":[";
    appendObjectTypes(out, db, ws);
    out += "]";
  });
  out += ",\"next\":" + (rows == limit ? std::to_string(last) : std::string("null")) + "}";
  return out;
}

std::vector<Json> ObjectModel::getObjectsByIdsLocal(const std::vector<std::string>& ids) {
  std::vector<std::string> unique;
  std::set<std::string> seen;
  for (const auto& id : ids)
    if (seen.insert(id).second) unique.push_back(id);
  auto found = ctx_.store->getMany("objects", unique);
  std::unordered_map<std::string, Json> byId;
  for (auto& o : found) byId.emplace(str(o, "id"), std::move(o));
  std::vector<Json> out;
  for (const auto& id : unique)
    if (auto it = byId.find(id); it != byId.end()) out.push_back(it->second);
  return out;
}

std::vector<Json> ObjectModel::listDeletedObjects(const std::string& ws) {
  auto all = ctx_.store->getAllByIndex("objects", "_index_ws", ws);
  std::erase_if(all, [](const Json& o) { return o.value("is_deleted", false) != true; });
  std::sort(all.begin(), all.end(), [](const Json& a, const Json& b) { return str(a, "updated_at") > str(b, "updated_at"); });
  return all;
}

CloudStoreResult ObjectModel::storeCloudObjects(const std::vector<Json>& remote) {
  std::vector<Json> locals;
  locals.reserve(remote.size());
  for (const auto& r : remote) {
    Json local = rowToLocal(r, *ctx_.clock, enc());
    if (local["id"].is_string()) locals.push_back(std::move(local));
  }
  CloudStoreResult result;
  // Objects with unsynchronised local changes keep their local record. The check and
  // the writes share a transaction, so an edit made meanwhile cannot be overwritten.
  // A record stored exactly as pulled is not written again: a workspace read from the
  // cloud at every start mostly holds what the device has already.
  // Batches of 2,000: each commit writes every index page its rows touched, and the rows
  // of a pull land all over a dozen indexes, so 500-row commits wrote most pages again
  // and again (3x a single transaction's time); 2,000 rows keep another writer's wait
  // near a quarter of a second.
  constexpr size_t kBatch = 2000;
  for (size_t start = 0; start < locals.size(); start += kBatch) {
    const size_t n = std::min<size_t>(kBatch, locals.size() - start);
    ctx_.store->transaction([&] {
      std::unordered_map<std::string, std::pair<bool, std::string>> stored;  // id -> (dirty, data)
      ctx_.store->withDb([&](store::Db& db) {
        std::string sql = "SELECT id, _dirty, data FROM objects WHERE id IN (";
        sql += store::placeholders(n) + ")";
        store::Stmt st(db, sql);
        for (size_t i = 0; i < n; ++i) st.bind(static_cast<int>(i + 1), locals[start + i]["id"].get_ref<const std::string&>());
        while (st.step()) stored[st.text(0)] = {!st.isNull(1) && st.int64(1) == 1, st.text(2)};
      });
      for (size_t i = start; i < start + n; ++i) {
        const std::string& id = locals[i]["id"].get_ref<const std::string&>();
        if (auto it = stored.find(id); it != stored.end()) {
          if (it->second.first) {
            ++result.keptLocal;
            continue;
          }
          if (it->second.second == locals[i].dump(-1, ' ', false, Json::error_handler_t::replace)) continue;
        }
        ctx_.store->put("objects", locals[i]);
        result.written.push_back(id);
      }
    });
  }
  return result;
}

namespace {
// A page of `queryObjects`: the walk of the (workspace, [type,] sort field, id) index in
// the requested direction from the cursor on. The title column compares by UTF-16 code
// units (its collation), so the index gives the order JavaScript's string comparison gives.
struct PageWalk {
  size_t limit = 0;
  std::string key;
  std::string sql;
  std::optional<std::pair<std::string, std::string>> cursor;  // (sort value, id)

  explicit PageWalk(const QueryOptions& o) {
    const double lim = std::floor(o.limit);
    limit = std::isfinite(lim) && lim > 0 ? static_cast<size_t>(lim) : 0;
    const bool desc = o.sortDir != "asc";
    key = o.sortKey == "created_at" || o.sortKey == "title" ? o.sortKey : "updated_at";
    if (o.after) {
      // A cursor that is not two texts is ignored: the walk starts at the beginning.
      if (auto raw = base64Decode(*o.after)) {
        auto c = parseJsonOrDiscarded(*raw);
        if (c.is_array() && c.size() == 2 && c[0].is_string() && c[1].is_string())
          cursor.emplace(c[0].get<std::string>(), c[1].get<std::string>());
      }
    }
    sql = "SELECT data FROM objects WHERE workspace_id = ?1";
    if (o.type) sql += " AND type = ?2";
    if (key != "title") sql += " AND \"" + key + "\" IS NOT NULL";
    if (cursor) sql += std::string(" AND (\"") + key + "\", id) " + (desc ? "<" : ">") + " (?3, ?4)";
    sql += std::string(" ORDER BY \"") + key + "\" " + (desc ? "DESC" : "ASC") + ", id " + (desc ? "DESC" : "ASC");
  }
  void bind(store::Stmt& st, const std::string& ws, const QueryOptions& o) const {
    st.bind(1, ws);
    if (o.type) st.bind(2, *o.type);
    if (cursor) {
      st.bind(3, cursor->first);
      st.bind(4, cursor->second);
    }
  }
  // The cursor holds the sort value as the index holds it: for titles the text, or ''
  // for a missing title, which sorts with the empty ones.
  std::string cursorAfter(const Json& rec) const {
    const Json value = key == "title" ? Json(str(rec, "title")) : rec.value(key, Json());
    return base64Encode(jsStringify(Json::array({value, rec.value("id", Json())})));
  }
};

const std::initializer_list<std::string_view> kLocalOnly = {"_dirty", "format_version", "encrypted_title",
                                                            "encrypted_icon", "encrypted_cover"};

// Appends a listing entry's members, after its '{' in `out`, straight from a stored record
// text: the record without its local fields and "properties", "content" null. `inspect(k,
// value)` sees each member first and may end the walk (false). Returns whether the text
// was read whole as the store writes it; `hasTitle`/`hasContent` say what it held.
template <typename Inspect>
bool appendListingMembers(std::string& out, std::string_view text, bool& hasTitle, bool& hasContent,
                          Inspect&& inspect) {
  bool plain = true;
  const bool whole = forEachJsonMember(text, [&](std::string_view k, std::string_view member, std::string_view value) {
    if (k.find('\\') != std::string_view::npos) return plain = false;  // an escaped name: the reader decides
    if (!inspect(k, value)) return false;
    if (k == "properties" || std::find(kLocalOnly.begin(), kLocalOnly.end(), k) != kLocalOnly.end()) return true;
    if (out.back() != '{') out.push_back(',');
    if (k == "content") {
      hasContent = true;
      out.append("\"content\":null");
      return true;
    }
    hasTitle = hasTitle || k == "title";
    out.append(member);
    return true;
  });
  return whole && plain;
}

void closeListing(std::string& out, bool hasTitle, bool hasContent) {
  if (!hasTitle) out.append(out.back() == '{' ? "\"title\":null" : ",\"title\":null");
  if (!hasContent) out.append(",\"content\":null");
  out.push_back('}');
}

// A record that is not as the store writes it: the JSON reader judges it.
void appendParsedListing(std::string& out, const Json& rec) {
  Json v = objectView(rec, {});
  v.erase("properties");
  out.append(jsStringify(v));
}
}  // namespace

void appendListing(std::string& out, std::string_view text) {
  const size_t mark = out.size();
  out.push_back('{');
  bool hasTitle = false, hasContent = false;
  if (appendListingMembers(out, text, hasTitle, hasContent, [](std::string_view, std::string_view) { return true; })) {
    closeListing(out, hasTitle, hasContent);
    return;
  }
  out.resize(mark);
  Json rec = parseJsonOrDiscarded(text);
  if (!rec.is_object()) rec = Json::object();
  appendParsedListing(out, rec);
}

std::string ObjectModel::queryObjectsJson(const std::string& ws, const QueryOptions& o) {
  // The reply text is built from the stored record texts, as the snapshot is: a listing
  // entry is the record without its local fields and "properties", "content" null and
  // "title" null when missing. Parsing each record and rendering it again was most of a
  // first page's time.
  const PageWalk walk(o);
  std::string out = "{\"records\":[";
  std::optional<std::string> next;
  if (walk.limit > 0) {
    ctx_.store->withDb([&](store::Db& db) {
      store::Stmt st(db, walk.sql);
      walk.bind(st, ws, o);
      size_t count = 0;
      // The last entry's sort value and id, for the cursor.
      std::string lastKey, lastId;
      bool lastHasKey = false;
      while (st.step()) {
        const std::string_view text = st.textView(0);
        const size_t mark = out.size();
        if (count == walk.limit) {
          // A next page exists only when a listed record follows.
          bool del = false, plain = true;
          const bool whole = forEachJsonMember(text, [&](std::string_view k, std::string_view, std::string_view value) {
            if (k.find('\\') != std::string_view::npos) return plain = false;
            if (k == "is_deleted" && value == "true") return !(del = true);
            return true;
          });
          if (whole && plain ? del : [&] {
                Json rec = parseJsonOrDiscarded(text);
                return rec.is_discarded() || !rec.is_object() || rec.value("is_deleted", false) == true;
              }())
            continue;
          Json rec = Json::object();
          if (lastHasKey) rec[walk.key] = parseJsonOrDiscarded(lastKey);
          rec["id"] = parseJsonOrDiscarded(lastId);
          if (rec["id"].is_discarded()) rec["id"] = nullptr;
          if (lastHasKey && rec[walk.key].is_discarded()) rec[walk.key] = nullptr;
          next = walk.cursorAfter(rec);
          break;
        }
        if (count == 0) {
          // Room for the whole page at once, judged by its first record: in a fresh process
          // every page of memory the text grows into is a page fault (25-80 us here), and
          // growing by doubling touches about twice the pages of the final text.
          out.reserve(out.size() + (text.size() + 32) * std::min<size_t>(walk.limit, 1000) + 128);
        }
        if (count) out.push_back(',');
        out.push_back('{');
        bool deleted = false, hasTitle = false, hasContent = false, hasKey = false;
        std::string_view keyValue, idValue;
        const bool whole = appendListingMembers(out, text, hasTitle, hasContent, [&](std::string_view k, std::string_view value) {
          if (k == "is_deleted" && value == "true") return !(deleted = true);
          if (k == walk.key) hasKey = true, keyValue = value;
          if (k == "id") idValue = value;
          return true;
        });
        if (deleted) {
          out.resize(mark);
          continue;
        }
        if (!whole) {
          // Not a record as the store writes it: the JSON reader judges it.
          out.resize(mark);
          Json rec = parseJsonOrDiscarded(text);
          if (rec.is_discarded() || !rec.is_object() || rec.value("is_deleted", false) == true) continue;
          if (count) out.push_back(',');
          appendParsedListing(out, rec);
          lastHasKey = rec.contains(walk.key);
          lastKey = lastHasKey ? jsStringify(rec[walk.key]) : std::string();
          lastId = rec.contains("id") ? jsStringify(rec["id"]) : "null";
          ++count;
          continue;
        }
        closeListing(out, hasTitle, hasContent);
        lastHasKey = hasKey;
        lastKey.assign(keyValue);
        lastId.assign(idValue.empty() ? std::string_view("null") : idValue);
        ++count;
      }
    });
  }
  out += "],\"nextCursor\":";
  out += next ? jsQuote(*next) : "null";
  out += ",\"indexServed\":true}";  // every sort key has its index; nothing beyond the page is read
  return out;
}

QueryPage ObjectModel::queryObjectsLocal(const std::string& ws, const QueryOptions& o) {
  QueryPage page;
  page.indexServed = true;  // every sort key has its index; nothing beyond the page is read
  const PageWalk walk(o);
  const size_t limit = walk.limit;
  if (limit == 0) return page;
  auto accept = [&](const Json& rec) {
    if (rec.value("is_deleted", false) == true) return false;
    return !o.predicate || o.predicate(rec);
  };
  auto makeCursor = [&](const Json& rec) { return walk.cursorAfter(rec); };
  ctx_.store->withDb([&](store::Db& db) {
    store::Stmt st(db, walk.sql);
    walk.bind(st, ws, o);
    while (st.step()) {
      auto rec = parseJsonOrDiscarded(st.textView(0));
      if (rec.is_discarded() || !accept(rec)) continue;
      if (page.records.size() == limit) {
        page.nextCursor = makeCursor(page.records.back());
        break;
      }
      page.records.push_back(std::move(rec));
    }
  });
  return page;
}

// ---- properties ----

Json ObjectModel::propertyPayload(const Json& row, const std::string& ws) {
  Json p = {{"object_id", row.value("object_id", Json())}, {"key", row.value("key", Json())},
            {"value_type", row.value("value_type", Json())}, {"updated_at", row.value("updated_at", Json())}};
  for (const char* f : {"value_text", "value_num", "value_date", "value_bool", "value_ref"}) p[f] = row.value(f, Json());
  if (enc().metadataEncrypted(ws)) {
    Json plain = {{"value_type", p["value_type"]}, {"value", readValue(row)}};
    p["value_text"] = enc().encrypt(ws, jsStringify(plain),
                                    "object_properties.value:" + normalizeId(str(row, "object_id")) + ":" + str(row, "key"));
    for (const char* f : {"value_num", "value_date", "value_bool", "value_ref"}) p[f] = nullptr;
  }
  return p;
}

void ObjectModel::upsertProperty(const std::string& objectId, const std::string& key, const std::string& valueType,
                                 const Json& value) {
  write([&](Change& c) { writeProperty(c, objectId, key, valueType, value); });
}

void ObjectModel::deleteProperty(const std::string& objectId, const std::string& key) {
  write([&](Change& c) { removeProperty(c, objectId, key); });
}

std::vector<Json> ObjectModel::getProperties(const std::vector<std::string>& objectIds) {
  std::vector<Json> out;
  // The view's fields are columns: no record text to parse.
  ctx_.store->withDb([&](store::Db& db) {
    for (size_t start = 0; start < objectIds.size(); start += 200) {
      const size_t n = std::min<size_t>(200, objectIds.size() - start);
      std::string sql =
          "SELECT id, object_id, key, value_type, value_text, value_num, value_date, value_bool, value_ref, "
          "encrypted_value_text FROM properties WHERE object_id IN (";
      sql += store::placeholders(n) + ")";
      store::Stmt st(db, sql);
      for (size_t i = 0; i < n; ++i) st.bind(static_cast<int>(i + 1), objectIds[start + i]);
      while (st.step()) {
        const bool encryptedOnly = !st.isNull(9);
        Json v = {{"id", st.json(0)}, {"object_id", st.json(1)}, {"key", st.json(2)}, {"value_type", st.json(3)}};
        v["value_text"] = encryptedOnly ? Json() : st.json(4);
        v["value_num"] = encryptedOnly ? Json() : st.json(5);
        v["value_date"] = encryptedOnly ? Json() : st.json(6);
        v["value_bool"] = encryptedOnly || st.isNull(7) ? Json() : Json(st.int64(7) != 0);
        v["value_ref"] = encryptedOnly ? Json() : st.json(8);
        out.push_back(std::move(v));
      }
    }
  });
  return out;
}

std::string ObjectModel::getPropertiesJson(const std::vector<std::string>& objectIds) {
  std::string out = "[";
  bool first = true;
  ctx_.store->withDb([&](store::Db& db) {
    for (size_t start = 0; start < objectIds.size(); start += 200) {
      const size_t n = std::min<size_t>(200, objectIds.size() - start);
      std::string sql =
          "SELECT CASE WHEN encrypted_value_text IS NULL THEN json_object('id', id, 'object_id', object_id, 'key', key, "
          "'value_type', value_type, 'value_text', value_text, 'value_num', value_num, 'value_date', value_date, "
          "'value_bool', CASE value_bool WHEN 1 THEN json('true') WHEN 0 THEN json('false') END, 'value_ref', value_ref) "
          "ELSE json_object('id', id, 'object_id', object_id, 'key', key, 'value_type', value_type, 'value_text', NULL, "
          "'value_num', NULL, 'value_date', NULL, 'value_bool', NULL, 'value_ref', NULL) END "
          "FROM properties WHERE object_id IN (";
      sql += store::placeholders(n) + ")";
      store::Stmt st(db, sql);
      for (size_t i = 0; i < n; ++i) st.bind(static_cast<int>(i + 1), objectIds[start + i]);
      while (st.step()) {
        if (!first) out.push_back(',');
        first = false;
        out.append(st.textView(0));
      }
    }
  });
  out.push_back(']');
  return out;
}

bool ObjectModel::mergeHashtags(const std::string& objectId, const Json& doc) {
  const auto found = extractHashtags(doc);
  if (found.empty()) return false;
  bool added = false;
  // Read and write in one transaction: a tag added meanwhile by another call is kept.
  write([&](Change& c) {
    std::vector<std::string> tags;
    std::string kind = "text";
    if (auto row = propertyRow(objectId, "tags")) {
      kind = str(*row, "value_type").empty() ? "text" : str(*row, "value_type");
      auto v = readValue(*row);
      if (v.is_string())
        for (auto& t : splitMultiSelect(v.get<std::string>())) tags.push_back(t);
    }
    for (const auto& t : found)
      if (std::find(tags.begin(), tags.end(), t) == tags.end()) {
        tags.push_back(t);
        added = true;
      }
    if (!added) return;
    std::string joined;
    for (size_t i = 0; i < tags.size(); ++i) joined += (i ? "," : "") + tags[i];
    writeProperty(c, objectId, "tags", kind, joined);
  });
  return added;
}

// ---- object types ----

std::vector<Json> ObjectModel::listObjectTypes(const std::string& ws) {
  auto types = ctx_.store->getAllByIndex("objectTypes", "_index_ws", ws);
  std::stable_sort(types.begin(), types.end(),
                   [](const Json& a, const Json& b) { return str(a, "created_at") < str(b, "created_at"); });
  return types;
}

Json remoteType(const Json& local) {
  Json r = local;
  r.erase("_dirty");
  r["schema"] = parseSchemaText(local.value("schema", Json()));
  return r;
}

Json ObjectModel::createObjectType(const std::string& ws, const std::string& name, const Json& icon, const Json& schema,
                                   const Json& color) {
  checkGuard(ws);
  Json rec = {{"id", newId(*ctx_.random)},
              {"workspace_id", ws},
              {"name", name},
              {"icon", icon.is_string() ? icon : Json()},
              {"color", color.is_string() && !color.get<std::string>().empty() ? color : Json("#6366f1")},
              {"schema", jsStringify(schema.is_array() ? schema : parseSchemaText(schema))},
              {"created_at", ctx_.clock->nowIso()},
              {"_dirty", true}};
  write([&](Change& c) {
    ctx_.store->put("objectTypes", rec);
    enqueue("object_types", rec["id"], "create", remoteType(rec), ws);
    c.raise(names::kObjectTypesChanged);
  });
  return rec;
}

std::optional<Json> ObjectModel::updateObjectType(const std::string& id, const Json& changes) {
  std::optional<Json> out;
  write([&](Change& c) {
    out = ctx_.store->get("objectTypes", id);
    if (!out) return;
    Json& rec = *out;
    bool changed = false;
    for (const char* f : {"name", "icon", "color"})
      if (changes.contains(f)) {
        rec[f] = changes[f];
        changed = true;
      }
    if (changes.contains("schema")) {
      rec["schema"] = jsStringify(changes["schema"].is_array() ? changes["schema"] : parseSchemaText(changes["schema"]));
      changed = true;
    }
    if (!changed) return;
    const std::string ws = str(rec, "workspace_id");
    checkGuard(ws);
    rec["_dirty"] = true;
    ctx_.store->put("objectTypes", rec);
    enqueue("object_types", id, "update", remoteType(rec), ws);
    c.raise(names::kObjectTypesChanged);
  });
  return out;
}

void ObjectModel::deleteObjectType(const std::string& id) {
  write([&](Change& c) {
    auto rec = ctx_.store->get("objectTypes", id);
    if (!rec) return;
    const std::string ws = str(*rec, "workspace_id");
    checkGuard(ws);
    ctx_.store->remove("objectTypes", id);
    enqueue("object_types", id, "delete", Json{{"id", id}}, ws);
    c.raise(names::kObjectTypesChanged);
  });
}

CloudStoreResult ObjectModel::storeCloudObjectTypes(const std::vector<Json>& remote) {
  CloudStoreResult result;
  ctx_.store->transaction([&] {
    for (const auto& r : remote) {
      if (!r.contains("id") || !r["id"].is_string()) continue;
      auto existing = ctx_.store->get("objectTypes", r["id"]);
      if (existing && existing->value("_dirty", false)) {
        ++result.keptLocal;
        continue;
      }
      Json rec = r;
      rec["schema"] = jsStringify(parseSchemaText(r.value("schema", Json())));
      if (!rec.contains("icon") || rec["icon"] == Json("")) rec["icon"] = nullptr;
      if (!rec.contains("color") || rec["color"] == Json("")) rec["color"] = nullptr;
      rec["_dirty"] = false;
      if (existing && *existing == rec) continue;
      ctx_.store->put("objectTypes", rec);
      result.written.push_back(r["id"].get<std::string>());
    }
  });
  if (!result.written.empty()) emitPlain(names::kObjectTypesChanged);
  return result;
}

std::optional<Json> ObjectModel::resolveCustomType(const std::string& ws, const std::string& ref) {
  std::string suffix = ref;
  bool byId = false;
  for (const char* prefix : {"custom:", "database-row:"})
    if (ref.rfind(prefix, 0) == 0) {
      suffix = ref.substr(std::string_view(prefix).size());
      byId = true;
    }
  if (byId)
    if (auto t = ctx_.store->get("objectTypes", suffix)) return t;
  const auto types = listObjectTypes(ws);
  if (byId) {
    // "custom:<name>" from older data names the type instead of identifying it.
    if (ref.rfind("custom:", 0) == 0 && !isWellFormedId(suffix))
      for (const auto& t : types)
        if (lowerCase(str(t, "name")) == lowerCase(suffix)) return t;
    return std::nullopt;
  }
  for (const auto& t : types)
    if (str(t, "name") == ref) return t;
  return std::nullopt;
}

Json ObjectModel::schemaOf(const std::string& ws, const std::string& typeRef) {
  if (isBuiltinType(typeRef)) return defaultSchema(typeRef);
  if (auto t = resolveCustomType(ws, typeRef)) return parseSchemaText(t->value("schema", Json()));
  return Json::array();
}

// ---- recent creations ----

std::string ObjectModel::recentKey() const {
  const auto user = currentUser();
  const auto ws = ctx_.settings->get(names::kSettingLastWorkspace);
  return "quorel:recent-creates:" + (user.id ? *user.id : std::string("anon")) + ":" +
         (ws && !ws->empty() ? *ws : std::string("default"));
}

std::vector<Json> ObjectModel::recentCreations() {
  std::vector<Json> out;
  auto text = ctx_.settings->get(recentKey());
  if (!text) return out;
  auto list = parseJsonOrDiscarded(*text);
  if (!list.is_array()) return out;
  for (const auto& e : list)
    if (e.is_object() && e.value("id", Json()).is_string() && e.value("objectType", Json()).is_string() &&
        e.value("createdAt", Json()).is_string())
      out.push_back(e);
  return out;
}

void ObjectModel::pushRecent(const Json& object) {
  try {
    auto list = recentCreations();
    const std::string id = str(object, "id");
    std::erase_if(list, [&](const Json& e) { return e["id"] == id; });
    list.insert(list.begin(), Json{{"id", id}, {"title", object.value("title", Json())}, {"icon", object.value("icon", Json())},
                                   {"objectType", object.value("type", Json())}, {"createdAt", object.value("created_at", Json())}});
    if (list.size() > 10) list.resize(10);
    ctx_.settings->set(recentKey(), jsStringify(Json(list)));
    ctx_.bus->emit(names::kWorkspaceUiStateChanged);
  } catch (const std::exception& e) {
    note("warn", "objects", "recentCreations:writeFailed", Json{{"error", e.what()}});
  }
}

void ObjectModel::write(const std::function<void(Change&)>& body) {
  // A write made inside another one (a create saving its first body) joins it: its
  // effects wait for the outer commit.
  // Per thread, and only for this model: another model's write is never joined.
  thread_local std::pair<const ObjectModel*, Change*> current{nullptr, nullptr};
  if (current.first == this) {
    body(*current.second);
    return;
  }
  const auto outer = current;
  Change change;
  current = {this, &change};
  try {
    ctx_.store->transaction([&] { body(change); });
  } catch (...) {
    current = outer;
    throw;
  }
  current = outer;
  publish(change);
}

void ObjectModel::batch(const std::function<void()>& body) {
  write([&](Change&) { body(); });
}

void ObjectModel::publish(Change& c) {
  if (ctx_.folder) {
    try {
      for (const auto& [ws, id] : c.folderRemoved) ctx_.folder->objectRemoved(ws, id);
      std::set<std::pair<std::string, std::string>> done;
      for (const auto& w : c.folderChanged)
        if (done.insert(w).second) ctx_.folder->objectChanged(w.first, w.second);
    } catch (const std::exception& e) {
      note("error", "folder", "objectWrite:failed", Json{{"error", e.what()}});
    }
  }
  for (const auto& [name, ids] : c.plain) {
    ctx_.bus->emit(name, ids.empty() ? Json() : Json{{"objectIds", ids}});
    ctx_.bus->emit("storage");
  }
  for (const auto& [name, detail] : c.custom) ctx_.bus->emit(name, detail);
}

void ObjectModel::Change::raise(const char* event, const std::string& objectId) {
  auto it = std::find_if(plain.begin(), plain.end(), [&](const auto& p) { return p.first == event; });
  if (it == plain.end()) {
    plain.emplace_back(event, Json::array());
    it = plain.end() - 1;
  }
  if (!objectId.empty() && std::find(it->second.begin(), it->second.end(), Json(objectId)) == it->second.end())
    it->second.push_back(objectId);
}

void ObjectModel::Change::lifecycle(const std::string& event, const Json& object) {
  raise(kObjectsChanged, str(object, "id"));
  custom.emplace_back(names::kObjectLifecycle,
                      Json{{"event", event}, {"objectId", object.value("id", Json())}, {"objectType", object.value("type", Json())}});
}

void ObjectModel::commitObject(Change& c, Json& rec, const std::string& event) {
  const std::string ws = str(rec, "workspace_id");
  rec["updated_at"] = ctx_.clock->nowIso();
  rec["updated_by"] = optJson(currentUser().id);
  rec["_dirty"] = true;
  // Built before the put: a locked vault throws here and nothing is written.
  const Json payload = objectPayload(rec);
  ctx_.store->put("objects", rec);
  enqueue("objects", str(rec, "id"), "update", payload, ws);
  if (event == "delete")
    c.folderRemoved.emplace_back(ws, str(rec, "id"));
  else
    c.folderChanged.emplace_back(ws, str(rec, "id"));
  c.lifecycle(event, rec);
}

void ObjectModel::writeProperty(Change& c, const std::string& objectId, const std::string& key,
                                const std::string& valueType, const Json& value) {
  const auto obj = localObject(objectId);
  writePropertyOf(c, objectId, obj ? &*obj : nullptr, queues(), key, valueType, value, propertyRow(objectId, key));
}

std::optional<Json> ObjectModel::writePropertyOf(Change& c, const std::string& objectId, const Json* obj, bool queues,
                                                 const std::string& key, const std::string& valueType, const Json& value,
                                                 const std::optional<Json>& existing) {
  const std::string ws = obj ? str(*obj, "workspace_id") : std::string();
  checkGuard(ws);
  Json v = value;
  if (key == "tags" && v.is_string()) v = normalizeTags(v.get<std::string>());
  const ValueFields f = encodeValue(valueType, v);
  if (existing && !(*existing).value("encrypted_value_text", Json()).is_string() && str(*existing, "value_type") == valueType) {
    const ValueFields old{existing->value("value_text", Json()), existing->value("value_num", Json()),
                          existing->value("value_date", Json()), existing->value("value_bool", Json()),
                          existing->value("value_ref", Json())};
    if (old == f) return std::nullopt;
  }
  Json row = {{"id", existing ? (*existing)["id"] : Json(newId(*ctx_.random))},
              {"object_id", objectId},
              {"key", key},
              {"value_type", valueType},
              {"value_text", f.value_text},
              {"encrypted_value_text", nullptr},
              {"value_num", f.value_num},
              {"value_date", f.value_date},
              {"value_bool", f.value_bool},
              {"value_ref", f.value_ref},
              {"updated_at", ctx_.clock->nowIso()},
              {"_dirty", true}};
  // A locked vault throws while the payload is built, before anything is written.
  const Json payload = queues && !ws.empty() ? propertyPayload(row, ws) : Json();
  ctx_.store->put("properties", row);
  enqueue("object_properties", str(row, "id"), "update", payload, ws);
  c.raise(names::kPropertiesChanged, objectId);
  if (obj) c.folderChanged.emplace_back(ws, objectId);
  return row;
}

void ObjectModel::removeProperty(Change& c, const std::string& objectId, const std::string& key) {
  const auto obj = localObject(objectId);
  removePropertyOf(c, objectId, obj ? &*obj : nullptr, key, propertyRow(objectId, key));
}

void ObjectModel::removePropertyOf(Change& c, const std::string& objectId, const Json* obj, const std::string& key,
                                   const std::optional<Json>& existing) {
  const std::string ws = obj ? str(*obj, "workspace_id") : std::string();
  checkGuard(ws);
  std::string recordId = objectId + ":" + key;
  if (existing) {
    recordId = str(*existing, "id");
    ctx_.store->remove("properties", (*existing)["id"]);
  }
  enqueue("object_properties", recordId, "delete",
          Json{{"object_id", objectId}, {"key", key}, {"updated_at", ctx_.clock->nowIso()}}, ws);
  c.raise(names::kPropertiesChanged, objectId);
  if (obj) c.folderChanged.emplace_back(ws, objectId);
}

void ObjectModel::setProperties(const std::string& objectId, const Json& changes) {
  if (!changes.is_object()) throw EngineError("setProperties expects an object of property keys");
  write([&](Change& c) {
    if (changes.empty()) return;
    // The object and its rows are read once for all the keys: nothing else writes them
    // inside this transaction, and each key's write is applied to the rows kept here.
    const auto obj = localObject(objectId);
    const Json* o = obj ? &*obj : nullptr;
    const bool queued = queues();
    std::vector<Json> rows = ctx_.store->getAllByIndex("properties", "_index_obj", objectId);
    auto rowOf = [&](const std::string& key) {
      return std::find_if(rows.begin(), rows.end(), [&](const Json& r) { return str(r, "key") == key; });
    };
    for (auto it = changes.begin(); it != changes.end(); ++it) {
      const Json& v = it.value();
      auto existing = rowOf(it.key());
      if (v.is_null()) {
        if (existing != rows.end()) {
          removePropertyOf(c, objectId, o, it.key(), *existing);
          rows.erase(existing);
        }
        continue;
      }
      if (!v.is_object() || !v.contains("valueType") || !v["valueType"].is_string())
        throw EngineError("Property " + it.key() + ": expected null or {valueType, value}");
      auto written = writePropertyOf(c, objectId, o, queued, it.key(), v["valueType"].get<std::string>(), v.value("value", Json()),
                                     existing != rows.end() ? std::optional<Json>(*existing) : std::nullopt);
      if (!written) continue;
      if (existing != rows.end()) *existing = std::move(*written);
      else rows.push_back(std::move(*written));
    }
  });
}

std::optional<Json> ObjectModel::propertyRow(const std::string& objectId, const std::string& key) {
  for (auto& row : ctx_.store->getAllByIndex("properties", "_index_obj", objectId))
    if (str(row, "key") == key) return std::move(row);
  return std::nullopt;
}

}  // namespace quorel::model
