#pragma once
// The records API: listing, reading and writing records of the public collections under the
// service's access rules. Every operation runs inside a storage transaction the caller
// opens, so an idempotency entry can be settled in the same transaction as the write.
#include <string>
#include <vector>

#include "core/base/json.hpp"
#include "services/cloud/context.hpp"
#include "services/cloud/realtime/change_hub.hpp"
#include "services/cloud/records/collections.hpp"
#include "services/cloud/records/filter.hpp"

namespace quorel::cloud {

struct ListParams {
  std::int64_t page = 1;
  std::int64_t perPage = 30;
  std::string filter;
  std::string sort;
  std::string fields;
};

inline constexpr std::int64_t kMaxPerPage = 1000;

// Effects of a write to publish once it has committed.
struct WriteEffects {
  std::vector<ChangeEvent> events;
  std::vector<std::string> removedFileDirs;  // record folders to delete after commit
};

class Records {
 public:
  explicit Records(Context& ctx) : ctx_(ctx) {}

  // The answer's JSON text: {page, perPage, totalItems, totalPages, items}.
  std::string list(Transaction& tx, const Caller& caller, const CollectionDef& c, const ListParams& p);
  Json get(Transaction& tx, const Caller& caller, const CollectionDef& c, const std::string& id,
           const std::string& fields = {});
  Json create(Transaction& tx, const Caller& caller, const CollectionDef& c, Json body, WriteEffects& fx);
  Json update(Transaction& tx, const Caller& caller, const CollectionDef& c, const std::string& id, Json body,
              WriteEffects& fx);
  void remove(Transaction& tx, const Caller& caller, const CollectionDef& c, const std::string& id, WriteEffects& fx);

  // Access helpers shared by the other endpoints.
  std::optional<std::string> memberRole(Transaction& tx, const std::string& workspaceId, const std::string& userId);
  std::vector<std::string> memberWorkspaces(Transaction& tx, const std::string& userId);
  std::optional<std::string> objectWorkspace(Transaction& tx, const std::string& objectId);
  // Throws 404/403 unless the caller may read (or write) the record.
  void checkReadable(Transaction& tx, const Caller& caller, const CollectionDef& c, const Json& record);
  void checkWritable(Transaction& tx, const Caller& caller, const CollectionDef& c, const Json& record);

  // Writes without access checks (service-internal), stamping times and recording the change.
  Json put(Transaction& tx, const CollectionDef& c, Json record, bool isNew, const std::string& created,
           const std::string& previousUpdated, WriteEffects& fx);
  void erase(Transaction& tx, const CollectionDef& c, const Json& record, WriteEffects& fx);
  // Removes a workspace and every record that belongs to it.
  void purgeWorkspace(Transaction& tx, const std::string& workspaceId, WriteEffects& fx);

  // A filter text to a condition over c's fields; throws ApiError 400.
  Condition compileFilter(const CollectionDef& c, const std::string& text);

 private:
  Condition accessCondition(Transaction& tx, const Caller& caller, const CollectionDef& c);
  std::string workspaceOfNew(Transaction& tx, const CollectionDef& c, const Json& record);
  void checkCreate(Transaction& tx, const Caller& caller, const CollectionDef& c, Json& record);
  std::vector<std::string> coMembers(Transaction& tx, const std::string& userId);
  Json viewFor(const Caller& caller, const CollectionDef& c, const Json& record);

  Context& ctx_;
};

bool isValidRecordId(const std::string& id);
std::string newRecordId();
// Field selection: "a,b" keeps those keys (id always).
Json pickFields(const Json& record, const std::string& fields);

}  // namespace quorel::cloud
