#pragma once
// Search over a workspace's objects: titles by subsequence, bodies by the text of their
// text nodes. Bodies are answered from a full-text index (SQLite FTS5, trigram) that the
// local store keeps in step with every object and body write, in the writer's own
// transaction. Workspaces whose bodies are end-to-end encrypted keep their index in an
// in-memory database only, built after unlock and dropped at lock.
#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace quorel::store {
class LocalStore;
class Db;
}  // namespace quorel::store

namespace quorel::search {

using Json = nlohmann::ordered_json;

// The texts of all text nodes of a body, in document order, joined with spaces.
std::string bodyText(const Json& doc);
// The same from a stored body text (JSON, or JSON encoded twice by an old version);
// empty for text that is not JSON.
std::string bodyTextOfStored(std::string_view stored);
// Every character of the lower-cased query occurs in the lower-cased text, in order.
bool subsequenceMatch(std::string_view query, std::string_view text);
// When `text` contains `query` ignoring case: 40 characters (UTF-16 units) before the
// first occurrence to 60 after its end, "…" marking each cut end.
std::optional<std::string> contentSnippet(std::string_view text, std::string_view query);

struct SearchOptions {
  std::size_t titleLimit = 8;
  std::size_t contentLimit = 5;
  // Bodies read in order before the full-text index is asked (a common query ends there).
  std::size_t readFirst = 200;
  // Polled while the search runs; true abandons it (the answer says `cancelled`).
  std::function<bool()> cancelled;
};

struct SearchContext {
  // Workspaces whose index must never reach the disk (end-to-end encrypted ones).
  std::function<bool(const std::string& workspaceId)> memoryOnly;
  // The plaintext of an encrypted body, or nothing while the key is locked.
  std::function<std::optional<std::string>(const std::string& workspaceId, const std::string& objectId,
                                           const std::string& envelope)>
      decrypt;
};

class SearchIndex {
 public:
  explicit SearchIndex(SearchContext ctx = {});
  ~SearchIndex();
  SearchIndex(const SearchIndex&) = delete;
  SearchIndex& operator=(const SearchIndex&) = delete;

  // Follows the writes of this store from now on (the engine calls it with every store it
  // opens, before any write). Makes the index tables when missing; they are filled on the
  // first search.
  void attach(store::LocalStore& store);

  // {query, titles: [hit], content: [hit + snippet], cancelled, indexServed}; a hit is
  // {id, title, type, icon, updated_at}. Live objects only (neither deleted nor
  // templates), most recently updated first; an object found by title is not repeated
  // among the content hits.
  Json search(const std::string& workspaceId, const std::string& query, const SearchOptions& options = {});

  // Fills the index of a workspace (or, without one, the whole disk index) from the records.
  void rebuild(const std::optional<std::string>& workspaceId = std::nullopt);
  // Lock: the in-memory index of an encrypted workspace is forgotten (rebuilt on the
  // next search after unlock).
  void dropWorkspace(const std::string& workspaceId);

  // Whether the disk index is complete (false after it was found missing or cleared).
  bool diskIndexComplete();
  // The handle of its observer on the store it follows (0 before attach).
  int observerHandle() const { return observerHandle_; }

 private:
  void observe(const std::string& store, const Json& key, const Json* record);
  void onObject(store::Db& db, const Json& key, const Json* record);
  void onBody(store::Db& db, const Json& key, const Json* record);
  // Bodies written since the last search: noted by the write, indexed by the next search.
  void notePending(store::Db& db, const Json& key);
  void indexPending(store::Db& db, const std::string& schema);
  static std::string workspaceOf(store::Db& db, const std::string& objectId);
  bool memoryOnly(const std::string& ws) const;
  std::string schemaFor(const std::string& ws) const;
  void ensureReady(const std::string& ws);
  void fill(store::Db& db, const std::string& schema, const std::optional<std::string>& ws);

  // Titles of each searched workspace's live objects, kept in memory: a title query
  // steps through every title, which SQLite did row by row. Rows written since are
  // re-read from the index before a search, so a write that rolled back changes nothing.
  // Used only with the store's connection held, like the index itself.
  struct TitleLists;
  std::unique_ptr<TitleLists> titles_;
  void forgetTitles(const std::optional<std::string>& workspaceId);

  SearchContext ctx_;
  store::LocalStore* store_ = nullptr;
  int observerHandle_ = 0;
  std::mutex mu_;
  bool diskComplete_ = false;
  std::set<std::string> memoryBuilt_;
};

}  // namespace quorel::search
