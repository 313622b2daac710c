#pragma once
// Named response caches as files under the data directory's cache/ folder, with a
// metadata table; and the offline attachment cache's bookkeeping on top of them.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorel {
class Clock;
}

namespace quorel::store {

class Db;
class SettingsStore;
class SessionStorage;

inline constexpr const char* kAttachmentCache = "quorel:attachments:v1";
inline constexpr const char* kAttachmentMetaKey = "quorel:attachments:meta:v1";
inline constexpr const char* kMissingFirstPartyKey = "quorel:attachments:missingFirstParty:v1";
inline constexpr std::int64_t kAttachmentBudgetBytes = 250LL * 1024 * 1024;

struct CachedResponse {
  std::string body;
  std::string contentType;
};

class ResponseCaches {
 public:
  explicit ResponseCaches(const std::string& dataDir);
  ~ResponseCaches();

  void put(const std::string& cache, const std::string& url, const std::string& body, const std::string& contentType);
  std::optional<CachedResponse> get(const std::string& cache, const std::string& url);
  bool remove(const std::string& cache, const std::string& url);
  // Deletes the whole cache; true when it existed.
  bool deleteCache(const std::string& cache);
  std::vector<std::string> cacheNames();

 private:
  std::string dir_;
  std::unique_ptr<Db> db_;
  std::mutex mu_;
};

struct AttachmentEntry {
  std::string url;
  std::int64_t bytes = 0;
  std::string cachedAt, touchedAt;
  bool pinned = false, prepared = false;
  std::optional<std::string> preparedAt, workspaceId, kind;
};

class AttachmentCache {
 public:
  AttachmentCache(ResponseCaches& caches, SettingsStore& settings, SessionStorage& session, Clock& clock,
                  std::int64_t budgetBytes = kAttachmentBudgetBytes);

  void put(const std::string& url, const std::string& body, const std::string& contentType,
           const std::optional<std::string>& workspaceId, const std::optional<std::string>& kind, bool pinned = false,
           bool prepared = false);
  std::optional<CachedResponse> get(const std::string& url);  // touches the entry
  void setPinned(const std::string& url, bool pinned);
  void markPrepared(const std::string& url);
  void remove(const std::string& url);
  std::vector<AttachmentEntry> entries();
  // Deletes unpinned, unprepared entries, least recently touched first, until the total
  // fits the budget. Returns the URLs evicted.
  std::vector<std::string> enforceBudget();

  // First-party files the server said are missing: not fetched again for 30 minutes.
  void rememberMissing(const std::string& url);
  bool knownMissing(const std::string& url);

 private:
  nlohmann::ordered_json readMeta();
  void writeMeta(const nlohmann::ordered_json& meta);
  ResponseCaches& caches_;
  SettingsStore& settings_;
  SessionStorage& session_;
  Clock& clock_;
  std::int64_t budget_;
  std::mutex mu_;
};

}  // namespace quorel::store
