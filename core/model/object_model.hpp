#pragma once
// The workspace object model: objects, property rows, bodies, history and user-defined
// types, read and written through the local store, queued for the cloud and announced
// on the event bus.
#include <nlohmann/json.hpp>

#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/model/hooks.hpp"

namespace quorel {
class Clock;
class EventBus;
class Random;
namespace store {
class LocalStore;
class SettingsStore;
class Diagnostics;
}  // namespace store
namespace sync {
class SyncQueue;
}
}  // namespace quorel

namespace quorel::model {

using Json = nlohmann::ordered_json;

inline constexpr const char* kObjectsChanged = "quorel:objectsChanged";  // OBJECTS_CHANGED_EVENT
inline constexpr int kCurrentFormatVersion = 1;

struct ModelContext {
  store::LocalStore* store = nullptr;
  store::SettingsStore* settings = nullptr;
  EventBus* bus = nullptr;
  Clock* clock = nullptr;
  Random* random = nullptr;
  sync::SyncQueue* queue = nullptr;
  Encryption* encryption = nullptr;  // null: nothing is encrypted
  ReadOnlyGuard* guard = nullptr;    // null: always writable
  FolderWriter* folder = nullptr;    // null: no folder-backed workspaces
  CloudBackground* cloud = nullptr;  // null: no cloud client yet
  store::Diagnostics* diagnostics = nullptr;  // offline-performance ring; optional
  std::function<UserInfo()> user;    // null: signed out
};

// What storing a cloud listing did: the ids written, and how many records kept their
// local version because it holds unsynchronised changes.
struct CloudStoreResult {
  std::vector<std::string> written;
  std::size_t keptLocal = 0;
};

// Record forms.
Json rowToLocal(const Json& remote, const Clock& clock, Encryption& encryption);
Json remoteObject(const Json& local);
// A type record as sent: without `_dirty`, with `schema` as the list itself.
Json remoteType(const Json& local);
Json propertyView(const Json& row);
Json objectView(const Json& local, const std::vector<Json>& rows);
// The document tree check: an object with type "doc" and an array content.
bool isValidDocument(const Json& doc);
Json emptyDocument();
// Hashtags of a document: "#word" in text and hashtag marks, lower-cased, in order.
std::vector<std::string> extractHashtags(const Json& doc);
// Schema text of a type record: parsed, twice when double-encoded; bad text gives [].
Json parseSchemaText(const Json& schema);

struct CreateObjectInput {
  std::string workspaceId;
  std::string type;
  std::optional<std::string> title, icon, parentId;
};

struct QueryOptions {
  std::optional<std::string> type;
  std::string sortKey = "updated_at";  // updated_at, created_at, title
  std::string sortDir = "desc";
  double limit = 50;
  std::optional<std::string> after;
  std::function<bool(const Json&)> predicate;
};

struct QueryPage {
  std::vector<Json> records;  // local records
  std::optional<std::string> nextCursor;
  bool indexServed = false;  // the page was read from an index in its order
};

struct SaveContentOptions {
  bool skipObjectTouch = false;
  bool skipHistory = false;
};

struct LoadContentOptions {
  bool skipDocValidation = false;
  std::optional<std::string> workspaceId;
};

struct MovePreflight {
  bool sameWorkspace = false;
  bool hasEncryptedData = false;
  int objectCount = 0, propertyCount = 0, bodyCount = 0;
};

using Progress = std::function<void(int done, int total, const std::string& text)>;

class ObjectModel {
 public:
  explicit ObjectModel(ModelContext ctx);

  // "local", "folder" or "cloud" from "quorel:syncTier" (default "local").
  std::string tier() const;

  // Objects.
  Json createObject(const CreateObjectInput& input);
  Json getObject(const std::string& id);
  std::optional<Json> updateObject(const std::string& id, const Json& changes);
  void deleteObject(const std::string& id);
  void restoreObject(const std::string& id);
  void permanentlyDeleteObject(const std::string& id);
  // Deletes for good every object trashed more than 30 days ago (each as
  // permanentlyDeleteObject does, so the service hears of it); returns their ids.
  std::vector<std::string> purgeExpiredTrash();
  Json duplicateObject(const std::string& id, const std::optional<std::string>& title,
                       const std::optional<std::string>& parentId);
  MovePreflight moveObjectPreflight(const std::string& id, const std::string& targetWorkspaceId);
  void moveObjectToWorkspace(const std::string& id, const std::string& targetWorkspaceId);
  std::vector<Json> listObjectsLocal(const std::string& workspaceId, const std::optional<std::string>& type = {});
  // The start-up snapshot: every live object of the workspace as object views (without
  // properties) and its object types, as the JSON text {"objects": [...], "objectTypes": [...]}.
  std::string workspaceSnapshotJson(const std::string& workspaceId);
  // The same objects a page at a time, in storage order after `after` (0: from the start,
  // which also brings the object types); `next` is where the following page starts, null
  // after the last. Screens read a large workspace this way so no one answer holds them.
  std::string workspaceSnapshotPageJson(const std::string& workspaceId, std::int64_t after, std::int64_t limit);
  std::vector<Json> getObjectsByIdsLocal(const std::vector<std::string>& ids);
  QueryPage queryObjectsLocal(const std::string& workspaceId, const QueryOptions& options);
  // The same page as the `queryObjects` reply's JSON text ({records (listing entries),
  // nextCursor, indexServed}), built from the stored texts; `predicate` is not applied.
  std::string queryObjectsJson(const std::string& workspaceId, const QueryOptions& options);
  std::vector<Json> listDeletedObjects(const std::string& workspaceId);
  // Cloud listings stored as clean records; dirty local records are kept, and records
  // already stored exactly so are not written again.
  CloudStoreResult storeCloudObjects(const std::vector<Json>& remoteRecords);

  // Runs `body` as one write: every model call made in it joins one transaction (its
  // queue entries included), and their events are published once, after the commit.
  // For changes that span several objects or properties (a task and its follow-up).
  void batch(const std::function<void()>& body);

  // Properties.
  void upsertProperty(const std::string& objectId, const std::string& key, const std::string& valueType,
                      const Json& value);
  void deleteProperty(const std::string& objectId, const std::string& key);
  // Several properties of one object in one transaction with one event: each key maps to
  // null (remove the row) or {"valueType": kind, "value": value}.
  void setProperties(const std::string& objectId, const Json& changes);
  std::vector<Json> getProperties(const std::vector<std::string>& objectIds);
  // The same rows as a JSON array text, built by SQLite without C++ records in between:
  // for large reads that go straight to the interface.
  std::string getPropertiesJson(const std::vector<std::string>& objectIds);
  // Adds the document's hashtags to the object's `tags`; true when something was added.
  bool mergeHashtags(const std::string& objectId, const Json& doc);

  // Content. saveContent returns false when the save was refused.
  bool saveContent(const std::string& objectId, const Json& document, const SaveContentOptions& options = {});
  // The same for a body already in stored form (document::isStoredForm): its text is
  // stored as it is, without a tree.
  bool saveContentText(const std::string& objectId, std::string storedForm, const SaveContentOptions& options = {});
  Json loadContent(const std::string& objectId, const LoadContentOptions& options = {});
  // The stored body's text when it is a plain body in stored form, which loadContent would
  // answer unchanged; nothing otherwise (then loadContent).
  std::optional<std::string> loadContentText(const std::string& objectId);
  std::vector<Json> listHistory(const std::string& objectId);
  // Writes one version (none in encrypted workspaces) and keeps the newest 100 of the
  // object; returns the new entry's id.
  std::optional<std::string> writeHistory(const std::string& objectId, std::string contentText,
                                          const std::string& changeType = "edit");
  // Puts a version's body back: the current body is kept as a "restore" version first.
  // Answers {ok, historyEntry, content} as the service's restore does.
  Json restoreContentHistory(const std::string& objectId, const std::string& historyId);

  // Object types.
  std::vector<Json> listObjectTypes(const std::string& workspaceId);
  Json createObjectType(const std::string& workspaceId, const std::string& name, const Json& icon, const Json& schema,
                        const Json& color);
  std::optional<Json> updateObjectType(const std::string& id, const Json& changes);
  void deleteObjectType(const std::string& id);
  CloudStoreResult storeCloudObjectTypes(const std::vector<Json>& remoteTypes);
  // The schema of a type reference: built-in default, else the user-defined type's.
  Json schemaOf(const std::string& workspaceId, const std::string& typeRef);
  // The user-defined type a reference names ("custom:<id>", or a name), if any.
  std::optional<Json> resolveCustomType(const std::string& workspaceId, const std::string& typeRef);

  // Recent creations of the current user in the last active workspace.
  std::vector<Json> recentCreations();

  // Migrations.
  // The one-time identifier migration; returns true when it rewrote anything.
  bool migrateIdentifiers();
  // Dirty records of the cloud tier that no queue entry will send are queued, as the
  // manual sync would; returns how many. Run at start and before a manual sync.
  int enqueueUnqueuedDirty();
  // Record format migration of one workspace (throws "Migration gap..." or the step's error).
  void migrateRecordFormat(const std::string& workspaceId, const Progress& progress = {});

 private:
  // Drops the object's versions beyond the newest 100, never `keptId`.
  void pruneHistory(const std::string& objectId, const std::string& keptId);
  // What a committed change announces: plain events with the objects they concern,
  // custom events, and the folder files to rewrite or remove.
  struct Change {
    std::vector<std::pair<std::string, Json>> plain;
    std::vector<std::pair<std::string, Json>> custom;
    std::vector<std::pair<std::string, std::string>> folderChanged, folderRemoved;  // (workspace, object)
    void raise(const char* event, const std::string& objectId = {});
    void lifecycle(const std::string& event, const Json& object);
  };
  // The one write path: `body` runs inside one write transaction (a nested write joins
  // the outer one), so reads in it see the latest state and the local change commits
  // together with its queue entries; folder work and events follow the commit.
  void write(const std::function<void(Change&)>& body);
  void publish(Change& change);
  // Stamps, queues and stores an object record changed inside write().
  void commitObject(Change& c, Json& record, const std::string& event);
  void writeProperty(Change& c, const std::string& objectId, const std::string& key, const std::string& valueType,
                     const Json& value);
  void removeProperty(Change& c, const std::string& objectId, const std::string& key);
  // The same with the object (null: not stored), whether writes are queued, and the key's
  // stored row already read; writePropertyOf returns the row written (none: unchanged).
  std::optional<Json> writePropertyOf(Change& c, const std::string& objectId, const Json* object, bool queues,
                                      const std::string& key, const std::string& valueType, const Json& value,
                                      const std::optional<Json>& existing);
  void removePropertyOf(Change& c, const std::string& objectId, const Json* object, const std::string& key,
                        const std::optional<Json>& existing);
  std::optional<Json> propertyRow(const std::string& objectId, const std::string& key);

  std::optional<Json> localObject(const std::string& id);
  // Background trouble that must not fail the call: to the diagnostics log (and console).
  void note(const char* severity, const char* area, const std::string& event, const Json& details);
  void emitPlain(const char* event);
  bool queues() const;
  void enqueue(const std::string& collection, const std::string& recordId, const std::string& op, Json payload,
               const std::string& workspaceId);
  void checkGuard(const std::string& workspaceId);
  // Deletes the object, its rows, body and history for good, queueing the delete; with
  // `trashedBefore`, only if it is still in the trash since before that time.
  bool removeForGood(const std::string& id, const std::optional<std::string>& trashedBefore);
  UserInfo currentUser() const;
  Encryption& enc();
  Json propertyPayload(const Json& row, const std::string& workspaceId);
  // The remote form sent to the queue, metadata encrypted where the workspace asks.
  Json objectPayload(const Json& local);
  Json contentPayload(const std::string& objectId, const std::string& storedText, const std::string& updatedAt);
  // The save's body, stamp, queue entries and history in one write; `doc` (the tree of
  // `plain`, when the save had one) is kept for the next load.
  bool storeBody(const std::string& objectId, std::string plain, const Json* doc, const SaveContentOptions& opts);
  // Whether the object's stored body is an envelope, read without parsing a long body.
  bool storedIsEnvelope(const std::string& objectId);
  void pushRecent(const Json& object);
  std::string recentKey() const;
  std::vector<Json> collectTree(const std::string& rootId);

  struct CachedDoc {
    std::string updatedAt, signature;
    Json doc;
  };
  std::optional<Json> cachedDoc(const std::string& objectId, const std::string& updatedAt, const std::string& text);
  void cacheDoc(const std::string& objectId, const std::string& updatedAt, const std::string& text, const Json& doc);
  void forgetDoc(const std::string& objectId);

  ModelContext ctx_;
  Encryption noEncryption_;
  std::mutex cacheMu_;
  std::list<std::string> lru_;
  std::unordered_map<std::string, CachedDoc> docCache_;
  // Builds the tables every first write of a process needs (the built-in types, the body
  // vocabulary) while the store opens, instead of inside that write. Last: joined first.
  std::jthread warmUp_;
};

}  // namespace quorel::model
