#pragma once
// The outbox of cloud changes: entries in the `syncQueue` store. This half enqueues;
// the sync engine drains.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace quorel {
class Clock;
class EventBus;
class Random;
class SerialExecutor;
namespace store {
class LocalStore;
}
}  // namespace quorel

namespace quorel::sync {

// Identity of the record an entry changes; at most one entry per key is in flight.
std::string resourceKey(const std::string& collection, const std::string& recordId, const nlohmann::ordered_json& payload);

class SyncQueue {
 public:
  SyncQueue(store::LocalStore& store, EventBus& bus, Clock& clock, Random& random);
  ~SyncQueue();

  // Adds an entry after removing the unsent entries it supersedes: a newer write
  // replaces older pending, failed and dead-letter writes of the same record (an entry
  // in flight is never touched); a delete replaces everything; a write after a queued
  // delete leaves the delete. An update that replaces a create stays a create (with the
  // new payload), because the record was never created remotely.
  // Returns the new entry's id. Joins the caller's transaction, so a local change and its
  // entry commit together; a failure throws and so fails that change.
  std::int64_t enqueue(const std::string& collection, const std::string& recordId, const std::string& operation,
                       nlohmann::ordered_json payload, const std::string& workspaceId);

  // Removes a record's unsent entries (all but one in flight); true when one of them was
  // a create, i.e. the record may never have reached the service.
  bool dropUnsent(const std::string& workspaceId, const std::string& resourceKey);
  bool hasEntry(const std::string& workspaceId, const std::string& resourceKey);

  // Entries of a workspace, ascending id.
  std::vector<nlohmann::ordered_json> entries(const std::string& workspaceId);
  std::vector<nlohmann::ordered_json> allEntries();

  // Called about 50 ms after an enqueue, once per workspace while one is scheduled.
  void setDrainRequester(std::function<void(const std::string& workspaceId)> requester,
                         std::chrono::milliseconds delay = std::chrono::milliseconds(50));

 private:
  // An entry already queued for a resource: what enqueue decides by.
  struct Waiting {
    std::int64_t id;
    std::string status, operation;
  };
  std::vector<Waiting> waitingFor(const std::string& workspaceId, const std::string& resourceKey);

  store::LocalStore& store_;
  EventBus& bus_;
  Clock& clock_;
  Random& random_;
  std::mutex mu_;
  std::set<std::string> scheduled_;
  std::function<void(const std::string&)> requester_;
  std::chrono::milliseconds delay_{50};
  std::unique_ptr<SerialExecutor> timer_;
};

}  // namespace quorel::sync
