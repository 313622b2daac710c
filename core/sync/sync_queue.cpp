/*
 * Keeps an outbox of local changes in the store. An enqueue works out the record's key, looks up
 * what already waits under it, removes what the new entry supersedes and stores the new one, all
 * in one store transaction. It then announces the change on the bus and, if a requester is set,
 * schedules one delayed drain request per workspace. The mutex guards the scheduling state, not
 * the store.
 */
#include "core/sync/sync_queue.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "core/base/base.hpp"
#include "core/base/json_members.hpp"
#include "core/store/local_store.hpp"
#include "core/store/record_text.hpp"
#include "core/store/sqlite.hpp"
#include "quorel/names/sync.hpp"

namespace quorel::sync {

using Json = nlohmann::ordered_json;

namespace {
// Missing, null and empty members all give the fallback: {"object_id": ""} with record o1 yields
// o1, so a key part is not left blank.
std::string str(const Json& payload, const char* field, const std::string& fallback) {
  if (payload.is_object()) {
    auto it = payload.find(field);
    if (it != payload.end() && !it->is_null()) {
      std::string v = it->is_string() ? it->get<std::string>() : jsString(*it);
      if (!v.empty()) return v;
    }
  }
  return fallback;
}
}  // namespace

// Content and property entries are keyed by what the payload names, so entries with different
// record ids can share a key: property record r with object_id o and key due gives
// object_properties:o:due.
std::string resourceKey(const std::string& collection, const std::string& recordId, const Json& payload) {
  if (collection == "content") return "content:" + str(payload, "object_id", recordId);
  if (collection == "object_properties")
    return "object_properties:" + str(payload, "object_id", recordId) + ":" + str(payload, "key", recordId);
  return collection + ":" + recordId;
}

SyncQueue::SyncQueue(store::LocalStore& store, EventBus& bus, Clock& clock, Random& random)
    : store_(store), bus_(bus), clock_(clock), random_(random) {}

// Scheduled tasks hold this and use the mutex, set and requester, so the timer goes first, while
// those still exist.
SyncQueue::~SyncQueue() { timer_.reset(); }

void SyncQueue::setDrainRequester(std::function<void(const std::string&)> requester, std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  requester_ = std::move(requester);
  delay_ = delay;
  if (requester_ && !timer_) timer_ = std::make_unique<SerialExecutor>();
}

std::vector<SyncQueue::Waiting> SyncQueue::waitingFor(const std::string& workspaceId, const std::string& key) {
  // Only the status and operation of each are needed, and an entry of a long page's body
  // holds megabytes: the status is read from its column, the operation (written before
  // the payload) from the first bytes of the record, without reading the rest.
  std::vector<Waiting> out;
  // Stays true while the short read suffices; a null status, or an operation not found as a
  // string, turns it false, and everything gathered is thrown away for the full read below.
  bool plain = true;
  store_.withDb([&](store::Db& db) {
    store::Stmt& st = db.prepared(
        "SELECT id, status FROM \"syncQueue\" WHERE \"workspaceId\" = ?1 AND \"resourceKey\" = ?2 ORDER BY id");
    st.bind(1, workspaceId).bind(2, key);
    while (plain && st.step()) {
      plain = !st.isNull(1);
      out.push_back(Waiting{st.int64(0), plain ? st.text(1) : std::string(), {}});
    }
    st.reset();
    for (auto& w : out) {
      if (!plain) break;
      // 1024 bytes normally suffice because enqueue writes only collection and recordId ahead of
      // operation; ids long enough to push it out just lead to the full read.
      const std::string head = store::recordTextPrefix(db, "syncQueue", w.id, 1024);
      bool found = false;
      forEachJsonMember(head, [&](std::string_view k, std::string_view, std::string_view v) {
        if (k != "operation") return true;
        const Json value = parseJsonOrDiscarded(v);
        found = value.is_string();
        if (found) w.operation = value.get<std::string>();
        return false;
      });
      plain = found;
    }
  });
  if (plain) return out;
  // Anything unusual is read as the store reads it.
  out.clear();
  for (const auto& e : store_.getAllByIndex("syncQueue", "_index_ws_resource", Json::array({workspaceId, key})))
    out.push_back({e["id"].get<std::int64_t>(), e.value("status", ""), e.value("operation", "")});
  return out;
}

std::int64_t SyncQueue::enqueue(const std::string& collection, const std::string& recordId,
                                const std::string& operation, Json payload, const std::string& workspaceId) {
  std::int64_t id = -1;
  {
    // Must be taken before the payload is moved from below. A payload passed as text is not an
    // object, so its key rests on recordId alone.
    const std::string key = resourceKey(collection, recordId, payload);
    const std::string now = clock_.nowIso();
    store_.transaction([&] {
      std::string op = operation;
      for (const auto& e : waitingFor(workspaceId, key)) {
        if (e.status == "in_flight") continue;
        if (operation != "delete" && e.operation == "delete") continue;
        // Waiting entries can mix: with a delete and then a create queued, an update keeps the
        // delete, removes the create and is itself stored as a create.
        if (operation == "update" && e.operation == "create") op = "create";
        store_.remove("syncQueue", e.id);
      }
      // Member by member: a list initialiser copies each value again, and a long page's
      // payload is megabytes; the payload text is moved in, into room made first (a growing
      // member list copies its entries, their keys being const).
      Json entry = Json::object();
      entry.get_ref<Json::object_t&>().reserve(16);
      entry["collection"] = collection;
      entry["recordId"] = recordId;
      entry["operation"] = op;
      entry["payload"] = payload.is_string() ? std::move(payload.get_ref<std::string&>()) : jsStringify(payload);
      entry["workspaceId"] = workspaceId;
      entry["timestamp"] = now;
      entry["retryCount"] = 0;
      entry["status"] = "pending";
      entry["statusUpdatedAt"] = now;
      entry["lastError"] = nullptr;
      entry["lastErrorCode"] = nullptr;
      entry["failureKind"] = nullptr;
      entry["retryPolicy"] = nullptr;
      entry["idempotencyKey"] = newId(random_);
      entry["resourceKey"] = key;
      id = store_.put("syncQueue", entry).get<std::int64_t>();
    });
  }
  bus_.emit(names::kSyncQueueChanged, Json{{"workspaceId", workspaceId}});
  std::lock_guard lock(mu_);
  // The requester is tested before the insert: a workspace marked with no task scheduled would
  // never be unmarked, and its later requests would be lost.
  if (requester_ && timer_ && scheduled_.insert(workspaceId).second) {
    timer_->postAfter(delay_, [this, workspaceId] {
      std::function<void(const std::string&)> requester;
      {
        // The mark goes before the call, so an enqueue made during the drain schedules another.
        // The call runs outside the lock, since a requester that enqueues takes this mutex again.
        std::lock_guard lock(mu_);
        scheduled_.erase(workspaceId);
        requester = requester_;
      }
      if (requester) requester(workspaceId);
    });
  }
  return id;
}

bool SyncQueue::dropUnsent(const std::string& workspaceId, const std::string& resourceKey) {
  bool created = false;
  store_.transaction([&] {
    for (const auto& e : store_.getAllByIndex("syncQueue", "_index_ws_resource", Json::array({workspaceId, resourceKey}))) {
      if (e.value("status", "") == "in_flight") continue;
      created = created || e.value("operation", "") == "create";
      store_.remove("syncQueue", e["id"]);
    }
  });
  return created;
}

// Counts entries in flight too, so it can stay true after dropUnsent.
bool SyncQueue::hasEntry(const std::string& workspaceId, const std::string& resourceKey) {
  return !store_.getAllByIndex("syncQueue", "_index_ws_resource", Json::array({workspaceId, resourceKey})).empty();
}

std::vector<Json> SyncQueue::entries(const std::string& workspaceId) {
  return store_.getAllByIndex("syncQueue", "_index_ws", workspaceId);
}

std::vector<Json> SyncQueue::allEntries() { return store_.getAll("syncQueue"); }

}  // namespace quorel::sync
