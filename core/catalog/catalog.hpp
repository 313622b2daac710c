#pragma once
// The workspace catalog: which storage tier this device uses, which workspaces exist for
// it, which one is active, and the reads that bring a workspace onto the screen.
//
// The local tier keeps its catalog in settings storage; the folder tier reads the
// workspaces of the chosen folder through FolderCatalogSource; the cloud tier asks the
// service through CloudCatalogApi and caches the answer per user, so a signed-in user
// sees the last catalog at once and offline.
#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/executor.hpp"

namespace quorel {
class Clock;
class EventBus;
class Random;
namespace store {
class LocalStore;
class SettingsStore;
class Diagnostics;
}  // namespace store
namespace model {
class ObjectModel;
}
}  // namespace quorel

namespace quorel::catalog {

using Json = nlohmann::ordered_json;

inline constexpr const char* kTierLocal = "local";
inline constexpr const char* kTierFolder = "folder";
inline constexpr const char* kTierCloud = "cloud";
inline constexpr const char* kDefaultWorkspaceName = "My workspace";

namespace messages {
inline constexpr const char* kNameRequired = "Workspace name is required.";
inline constexpr const char* kNotAuthenticated = "Not authenticated";
inline constexpr const char* kNotAMember = "Not a member of this workspace";
inline constexpr const char* kOwnerCannotLeave =
    "Owners cannot leave their workspace. Transfer ownership or delete the workspace instead.";
inline constexpr const char* kFolderUnavailable = "Folder workspace is not available.";
inline constexpr const char* kFolderFileMissing = "Workspace file is missing.";
}  // namespace messages

// The records API of the service as the catalog uses it. The cloud client provides it;
// until one is plugged in the device is signed out for the catalog.
class CloudCatalogApi {
 public:
  virtual ~CloudCatalogApi() = default;
  // The signed-in user's id, or nothing.
  virtual std::optional<std::string> userId() = 0;
  // False when a session exists but can no longer be used (expired, refused).
  virtual bool sessionValid() = 0;
  virtual std::vector<Json> list(const std::string& collection, const std::string& filter) = 0;
  virtual Json create(const std::string& collection, const Json& body) = 0;
  virtual Json update(const std::string& collection, const std::string& id, const Json& body) = 0;
  virtual void remove(const std::string& collection, const std::string& id) = 0;
  // The service's address (empty: none known), on which stored files are served.
  virtual std::string baseUrl() { return {}; }
  // A listing in the given order that gives up after `withinMs` (throwing the network
  // error "Network request timed out").
  virtual std::vector<Json> listSorted(const std::string& collection, const std::string& filter, const std::string& sort,
                                       long withinMs) {
    (void)sort, (void)withinMs;
    return list(collection, filter);
  }
  // The signed-in user's role in a workspace ("owner", "editor", "viewer"), from the
  // members cache or else the service; none when unknown or after `withinMs`.
  virtual std::optional<std::string> currentUserRole(const std::string& workspaceId, long withinMs) {
    (void)workspaceId, (void)withinMs;
    return std::nullopt;
  }
};

// Workspace settings as stored: the branding images (`branding.logoUrl`,
// `branding.sidebarBg.url`) by asset id and file name only, their URLs emptied (and the
// two recovered from a URL of the service's image path when missing).
Json storedSettings(const Json& settings);
// As shown: those URLs made on `apiBase` with the workspace's asset reference fragment.
Json shownSettings(const Json& settings, const std::string& workspaceId, const std::string& apiBase);

// The workspaces of the chosen folder. The folder layout's reader implements it; until
// then the folder tier falls back to the entry kept in settings.
class FolderCatalogSource {
 public:
  virtual ~FolderCatalogSource() = default;
  // Whether a folder of workspaces is chosen and may be used by the signed-in user.
  virtual bool available() = 0;
  // Entries {id, name, settings} read from the workspace files.
  virtual std::vector<Json> workspaces() = 0;
  // Creates the workspace folder and file; returns its id.
  virtual std::string createWorkspace(const std::string& id, const std::string& name, const Json& settings) = 0;
  // Rewrites the workspace file with the new name (throws the folder messages).
  virtual void renameWorkspace(const std::string& id, const std::string& name) = 0;
  virtual Json settings(const std::string& id) = 0;
  virtual void writeSettings(const std::string& id, const Json& settings) = 0;
};

// Time limits of a workspace's cloud read.
struct HydrationLimits {
  long roleMs = 4000;
  long readMs = 8000;  // objects and object types, each
};

// Runs an upload of every queued change of a workspace (the manual sync) and returns the
// error texts of what failed; empty when everything went.
using ManualSync = std::function<std::vector<std::string>(const std::string& workspaceId)>;

struct CatalogContext {
  store::SettingsStore* settings = nullptr;
  EventBus* bus = nullptr;
  Clock* clock = nullptr;
  Random* random = nullptr;
  store::Diagnostics* diagnostics = nullptr;  // optional
  // The local database and the object model; these throw while the database is unavailable.
  std::function<store::LocalStore&()> store;
  std::function<model::ObjectModel&()> model;
  std::function<CloudCatalogApi*()> cloud;      // null or returning null: no cloud client
  std::function<FolderCatalogSource*()> folder;  // null or returning null: no folder reader
  ManualSync manualSync;                         // null: the sync engine drains later
  HydrationLimits hydrationLimits;
};

// Tier derivation from the catalog keys alone (no settings storage: "cloud").
std::string deriveTier(const store::SettingsStore* settings);
bool isTier(const std::string& tier);

struct DeleteResult {
  bool deleted = false;          // the workspace record is gone from the service
  bool localDataDeleted = false;
  std::vector<std::string> failures;  // "<collection> <id>: <error>"
};

struct SignOutCleanup {
  std::vector<std::string> deleted, kept;
};

class WorkspaceCatalog {
 public:
  explicit WorkspaceCatalog(CatalogContext ctx);

  // The stored tier; derived once and stored when missing or invalid.
  std::string tier();
  // Stores the tier and emits "quorel:syncTierChanged" (the store emits "storage").
  void setTier(const std::string& tier);

  // {tier, workspaces, activeWorkspaceId, userId, source} for the current tier; the
  // active id is stored. source: "local", "folder", "cloud", "cache" or "none".
  // `firstName` names the workspace made for an empty local catalog (the interface's
  // language); empty gives the built-in name.
  Json load(const std::string& firstName = "");
  // Entries as last loaded for the tier, without asking the service.
  std::vector<Json> cachedEntries();

  Json createWorkspace(const std::string& name, bool skipExamples, bool activate, const Json& initialSettings,
                       const std::optional<std::string>& id = {});
  void renameWorkspace(const std::string& id, const std::string& name);
  void switchWorkspace(const std::string& id);
  // As shown (branding image URLs on the service's address).
  Json workspaceSettings(const std::string& id);
  void setWorkspaceSetting(const std::string& id, const std::string& key, const Json& value);
  void replaceWorkspaceSettings(const std::string& id, const Json& settings);
  void leaveWorkspace(const std::string& id);
  DeleteResult deleteWorkspace(const std::string& id);
  // Forgets the active workspace.
  void clearActiveWorkspace();

  // Every record of the workspace is marked unsynchronised and queued, so an upload
  // sends what was imported clean (a folder's objects) as well as what was edited.
  int markWorkspaceForUpload(const std::string& workspaceId);
  // Moves a local or folder workspace to the cloud (signed in); returns the message to show.
  std::string promoteToCloud(const std::string& workspaceId);

  // Deletes the local copies of the user's cloud workspaces that hold nothing unsent,
  // and the user's catalog cache.
  SignOutCleanup cleanUpAfterSignOut(const std::string& userId);

  // The one-time identifier migration of this device; true when it rewrote anything.
  bool migrateIdentifiers();

  // The hydration log: the last 100 records, each also emitted as an event.
  void appendHydrationLog(const Json& record);
  // The cloud read of a workspace's hydration: the user's role, then the workspace's live
  // objects (newest first) and its object types (oldest first) read from the service in
  // parallel, stored as clean records (records with unsynchronised local changes keep
  // theirs; an empty answer removes nothing), and the record format version stamped.
  // Every step goes to the hydration log under `refreshRunId`. A read of the same
  // workspace already running is joined. Answers {workspaceId, role, objects,
  // objectTypes, steps}: per kind {fetched (null when the read failed), written,
  // keptLocal}, per step {stage, elapsedMs, ok, message}.
  Json readCloudWorkspace(const std::string& workspaceId, double refreshRunId = 0, const std::string& browser = {});
  // What the frame draws first, found through indexes only: the workspace's spaces,
  // journal entries, the given ids and the 40 updated last; and whether it has any live
  // object. JSON text {"objects": [...], "hasObjects": bool}.
  std::string outlineJson(const std::string& workspaceId, const std::vector<std::string>& ids);
  // Objects filed under a space by their `space_id` property: [{objectId, spaceId}].
  std::vector<Json> spaceAssignments(const std::string& workspaceId);
  // The 10 objects edited last (object or body), from the 40 updated last; no templates.
  std::vector<std::string> recentlyEdited(const std::string& workspaceId);

 private:
  std::vector<Json> loadLocal(std::string& active, const std::string& firstName);
  std::vector<Json> loadFolder(std::string& active);
  std::vector<Json> loadCloud(std::string& active, std::string& source, std::optional<std::string>& user);
  std::vector<Json> fetchCloud(CloudCatalogApi& api, const std::string& userId);
  std::vector<Json> readLocalCatalog();
  void writeLocalCatalog(const std::vector<Json>& entries);
  std::vector<Json> readCloudCache(const std::string& userId);
  void writeCloudCache(const std::string& userId, const std::vector<Json>& entries);
  Json localSettings(const std::string& id, const Json& fallback);
  Json defaultSettings(const Json& initialSettings);
  Json storedWorkspaceSettings(const std::string& id);
  void writeWorkspaceSettings(const std::string& id, const Json& settings);
  // An entry with its settings and branding as shown.
  Json shown(const Json& entry);
  std::string apiBase();
  CloudCatalogApi* cloud();
  FolderCatalogSource* folder();
  CloudCatalogApi& signedIn(std::string& userId);
  std::optional<Json> membership(CloudCatalogApi& api, const std::string& workspaceId, const std::string& userId);
  void emitCatalogChanged();
  std::string get(const char* key);
  Json runCloudRead(const std::string& workspaceId, double refreshRunId, const std::string& browser);

  CatalogContext ctx_;
  std::mutex mu_;
  // The local catalog is one settings value: every read-modify-write of it holds this,
  // so two workspaces created (or renamed) at once both stay in the list.
  std::mutex localCatalogMu_;
  // Held across a workspace's settings read and rewrite (`setWorkspaceSetting`).
  std::mutex settingsMu_;
  // Cloud reads in progress, by workspace: a second caller waits for the same answer.
  std::mutex readsMu_;
  std::map<std::string, std::shared_future<Json>> reads_;
  // Background catalog refreshes; declared last, so it stops before anything it uses.
  SerialExecutor refresher_;
};

}  // namespace quorel::catalog
