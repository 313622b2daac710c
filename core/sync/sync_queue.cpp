#include "core/sync/sync_queue.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "core/base/base.hpp"
#include "core/store/local_store.hpp"
#include "quorel/names/sync.hpp"

namespace quorel::sync {

using Json = nlohmann::ordered_json;

namespace {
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

std::string resourceKey(const std::string& collection, const std::string& recordId, const Json& payload) {
  if (collection == "content") return "content:" + str(payload, "object_id", recordId);
  if (collection == "object_properties")
    return "object_properties:" + str(payload, "object_id", recordId) + ":" + str(payload, "key", recordId);
  return collection + ":" + recordId;
}

SyncQueue::SyncQueue(store::LocalStore& store, EventBus& bus, Clock& clock, Random& random)
    : store_(store), bus_(bus), clock_(clock), random_(random) {}

SyncQueue::~SyncQueue() { timer_.reset(); }

void SyncQueue::setDrainRequester(std::function<void(const std::string&)> requester, std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  requester_ = std::move(requester);
  delay_ = delay;
  if (requester_ && !timer_) timer_ = std::make_unique<SerialExecutor>();
}

std::int64_t SyncQueue::enqueue(const std::string& collection, const std::string& recordId,
                                const std::string& operation, const Json& payload, const std::string& workspaceId) {
  std::int64_t id = -1;
  {
    const std::string key = resourceKey(collection, recordId, payload);
    const std::string now = clock_.nowIso();
    store_.transaction([&] {
      std::string op = operation;
      for (const auto& e : store_.getAllByIndex("syncQueue", "_index_ws_resource", Json::array({workspaceId, key}))) {
        const std::string status = e.value("status", "");
        if (status == "in_flight") continue;
        const std::string oldOp = e.value("operation", "");
        if (operation != "delete" && oldOp == "delete") continue;
        if (operation == "update" && oldOp == "create") op = "create";
        store_.remove("syncQueue", e["id"]);
      }
      Json entry = {{"collection", collection},
                    {"recordId", recordId},
                    {"operation", op},
                    {"payload", payload.is_string() ? payload.get<std::string>() : jsStringify(payload)},
                    {"workspaceId", workspaceId},
                    {"timestamp", now},
                    {"retryCount", 0},
                    {"status", "pending"},
                    {"statusUpdatedAt", now},
                    {"lastError", nullptr},
                    {"lastErrorCode", nullptr},
                    {"failureKind", nullptr},
                    {"retryPolicy", nullptr},
                    {"idempotencyKey", newId(random_)},
                    {"resourceKey", key}};
      id = store_.put("syncQueue", entry).get<std::int64_t>();
    });
  }
  bus_.emit(names::kSyncQueueChanged, Json{{"workspaceId", workspaceId}});
  std::lock_guard lock(mu_);
  if (requester_ && timer_ && scheduled_.insert(workspaceId).second) {
    timer_->postAfter(delay_, [this, workspaceId] {
      std::function<void(const std::string&)> requester;
      {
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

bool SyncQueue::hasEntry(const std::string& workspaceId, const std::string& resourceKey) {
  return !store_.getAllByIndex("syncQueue", "_index_ws_resource", Json::array({workspaceId, resourceKey})).empty();
}

std::vector<Json> SyncQueue::entries(const std::string& workspaceId) {
  return store_.getAllByIndex("syncQueue", "_index_ws", workspaceId);
}

std::vector<Json> SyncQueue::allEntries() { return store_.getAll("syncQueue"); }

}  // namespace quorel::sync
