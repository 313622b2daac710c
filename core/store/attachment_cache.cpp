/*
 * Stores response bodies as files with a SQLite table to find them, and keeps the attachment
 * cache's records on top. ResponseCaches owns the files and rows; AttachmentCache stores its
 * bodies there under one cache name, and holds times, pins and owners as a single JSON object in
 * the settings. URLs known to be missing go to session storage instead. Each class has its own
 * mutex, and AttachmentCache takes its own before calling into ResponseCaches, so the locks are
 * always taken in that order.
 */
#include "core/store/attachment_cache.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/base/base.hpp"
#include "core/base/env.hpp"
#include "core/store/settings_store.hpp"
#include "core/store/sqlite.hpp"
#include "core/base/json.hpp"

namespace fs = std::filesystem;

namespace quorel::store {

using Json = nlohmann::ordered_json;


// The folder has to exist before the database is opened, since SQLite creates files but not
// directories.
ResponseCaches::ResponseCaches(const std::string& dataDir) : dir_((fs::path(dataDir) / "cache").string()) {
  fs::create_directories(dir_);
  db_ = std::make_unique<Db>((fs::path(dir_) / "caches.sqlite3").string());
  // Set first, so that the statements after it wait up to five seconds for another connection's
  // lock instead of failing at once.
  db_->exec("PRAGMA busy_timeout=5000");
  db_->enableWal();
  db_->exec(
      "CREATE TABLE IF NOT EXISTS entries (cache TEXT NOT NULL, url TEXT NOT NULL, file TEXT NOT NULL,"
      " bytes INTEGER NOT NULL, content_type TEXT NOT NULL, PRIMARY KEY (cache, url))");
}

// Defined here because the header only declares Db, and unique_ptr needs the complete type to
// delete it.
ResponseCaches::~ResponseCaches() = default;

// Writes the new file, then switches the row, then deletes the old file. If a step before the
// switch fails, the row still names the old file, which is still there.
void ResponseCaches::put(const std::string& cache, const std::string& url, const std::string& body,
                         const std::string& contentType) {
  std::lock_guard lock(mu_);
  // File names are fresh identifiers: nothing from the URL reaches the file system.
  const std::string file = newId();
  writeFileAtomically(fs::path(dir_) / file, body, 0600);
  std::optional<std::string> old;
  {
    // Read before the replace below, which would overwrite the only record of the old file's name.
    Stmt st(*db_, "SELECT file FROM entries WHERE cache = ?1 AND url = ?2");
    st.bind(1, cache).bind(2, url);
    if (st.step()) old = st.text(0);
  }
  Stmt st(*db_, "INSERT OR REPLACE INTO entries (cache, url, file, bytes, content_type) VALUES (?1, ?2, ?3, ?4, ?5)");
  st.bind(1, cache).bind(2, url).bind(3, file).bind(4, static_cast<std::int64_t>(body.size())).bind(5, contentType);
  st.run();
  if (old) {
    // With an error code the removal does not throw: the new response is already stored, and a
    // leftover file is no reason to fail.
    std::error_code ec;
    fs::remove(fs::path(dir_) / *old, ec);
  }
}

// A missing row and a file that cannot be opened both count as a miss. An empty file is a hit with
// an empty body.
std::optional<CachedResponse> ResponseCaches::get(const std::string& cache, const std::string& url) {
  std::lock_guard lock(mu_);
  Stmt st(*db_, "SELECT file, content_type FROM entries WHERE cache = ?1 AND url = ?2");
  st.bind(1, cache).bind(2, url);
  if (!st.step()) return std::nullopt;
  std::ifstream in(fs::path(dir_) / st.text(0), std::ios::binary);
  if (!in) return std::nullopt;
  CachedResponse r;
  r.body.assign(std::istreambuf_iterator<char>(in), {});
  r.contentType = st.text(1);
  return r;
}

// The result says whether there was a row, not whether a file was deleted. The file goes first; if
// the row outlives it, get() reports a miss.
bool ResponseCaches::remove(const std::string& cache, const std::string& url) {
  std::lock_guard lock(mu_);
  Stmt st(*db_, "SELECT file FROM entries WHERE cache = ?1 AND url = ?2");
  st.bind(1, cache).bind(2, url);
  if (!st.step()) return false;
  std::error_code ec;
  fs::remove(fs::path(dir_) / st.text(0), ec);
  Stmt del(*db_, "DELETE FROM entries WHERE cache = ?1 AND url = ?2");
  del.bind(1, cache).bind(2, url).run();
  return true;
}

// A cache exists only through its rows, so one without entries returns false here and is absent
// from cacheNames().
bool ResponseCaches::deleteCache(const std::string& cache) {
  std::lock_guard lock(mu_);
  Stmt st(*db_, "SELECT file FROM entries WHERE cache = ?1");
  st.bind(1, cache);
  bool any = false;
  std::error_code ec;
  // Rows are deleted after the loop, so the query does not walk a table that changes under it.
  while (st.step()) {
    any = true;
    fs::remove(fs::path(dir_) / st.text(0), ec);
  }
  Stmt del(*db_, "DELETE FROM entries WHERE cache = ?1");
  del.bind(1, cache).run();
  return any;
}

std::vector<std::string> ResponseCaches::cacheNames() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  Stmt st(*db_, "SELECT DISTINCT cache FROM entries ORDER BY cache");
  while (st.step()) out.push_back(st.text(0));
  return out;
}

AttachmentCache::AttachmentCache(ResponseCaches& caches, SettingsStore& settings, SessionStorage& session, Clock& clock,
                                 std::int64_t budgetBytes)
    : caches_(caches), settings_(settings), session_(session), clock_(clock), budget_(budgetBytes) {}

// An absent, unparsable or non-object value gives an empty object, so callers can index it without
// checks. They hold mu_ from this read to writeMeta(), since the whole object is written back and
// a change made in between would be lost.
Json AttachmentCache::readMeta() {
  auto text = settings_.get(kAttachmentMetaKey);
  if (!text) return Json::object();
  auto meta = parseJsonOrDiscarded(*text);
  return meta.is_object() ? meta : Json::object();
}

void AttachmentCache::writeMeta(const Json& meta) { settings_.set(kAttachmentMetaKey, jsStringify(meta), false); }

// Pinned and prepared only ever gain here: storing a pinned URL again with the default false
// leaves it pinned, and setPinned() is what clears it. The workspace and kind are replaced, so
// passing none resets them to null.
void AttachmentCache::put(const std::string& url, const std::string& body, const std::string& contentType,
                          const std::optional<std::string>& workspaceId, const std::optional<std::string>& kind,
                          bool pinned, bool prepared) {
  std::lock_guard lock(mu_);
  caches_.put(kAttachmentCache, url, body, contentType);
  Json meta = readMeta();
  const std::string now = clock_.nowIso();
  const Json old = meta.contains(url) ? meta[url] : Json::object();
  meta[url] = {{"url", url},
               {"bytes", body.size()},
               {"cachedAt", now},
               {"touchedAt", now},
               {"pinned", pinned || old.value("pinned", false)},
               {"prepared", prepared || old.value("prepared", false)},
               {"preparedAt", prepared ? Json(now) : old.value("preparedAt", Json())},
               {"workspaceId", workspaceId ? Json(*workspaceId) : Json()},
               {"kind", kind ? Json(*kind) : Json()}};
  writeMeta(meta);
}

// A hit moves touchedAt forward, which puts off eviction. A body without a record is still
// returned, but no record is made for it.
std::optional<CachedResponse> AttachmentCache::get(const std::string& url) {
  std::lock_guard lock(mu_);
  auto r = caches_.get(kAttachmentCache, url);
  if (!r) return r;
  Json meta = readMeta();
  if (meta.contains(url)) {
    meta[url]["touchedAt"] = clock_.nowIso();
    writeMeta(meta);
  }
  return r;
}

void AttachmentCache::setPinned(const std::string& url, bool pinned) {
  std::lock_guard lock(mu_);
  Json meta = readMeta();
  if (!meta.contains(url)) return;
  meta[url]["pinned"] = pinned;
  writeMeta(meta);
}

// Nothing here unsets the mark, so the entry is spared by enforceBudget() until remove() drops it.
void AttachmentCache::markPrepared(const std::string& url) {
  std::lock_guard lock(mu_);
  Json meta = readMeta();
  if (!meta.contains(url)) return;
  meta[url]["prepared"] = true;
  meta[url]["preparedAt"] = clock_.nowIso();
  writeMeta(meta);
}

void AttachmentCache::remove(const std::string& url) {
  std::lock_guard lock(mu_);
  caches_.remove(kAttachmentCache, url);
  Json meta = readMeta();
  meta.erase(url);
  writeMeta(meta);
}

// Missing fields take defaults. The last three are set only from strings, because put() writes
// null for an absent value.
std::vector<AttachmentEntry> AttachmentCache::entries() {
  std::lock_guard lock(mu_);
  std::vector<AttachmentEntry> out;
  const Json meta = readMeta();
  for (const auto& [url, e] : meta.items()) {
    AttachmentEntry a;
    a.url = url;
    a.bytes = e.value("bytes", std::int64_t{0});
    a.cachedAt = e.value("cachedAt", "");
    a.touchedAt = e.value("touchedAt", "");
    a.pinned = e.value("pinned", false);
    a.prepared = e.value("prepared", false);
    if (e.value("preparedAt", Json()).is_string()) a.preparedAt = e["preparedAt"].get<std::string>();
    if (e.value("workspaceId", Json()).is_string()) a.workspaceId = e["workspaceId"].get<std::string>();
    if (e.value("kind", Json()).is_string()) a.kind = e["kind"].get<std::string>();
    out.push_back(std::move(a));
  }
  return out;
}

std::vector<std::string> AttachmentCache::enforceBudget() {
  // entries() locks mu_ itself and std::mutex is not recursive, so it has to run before the lock
  // below.
  auto all = entries();
  std::lock_guard lock(mu_);
  // Counts pinned and prepared entries too, so they alone can keep the total over budget. With a
  // budget of 100, a pinned 70, an older 20 and a newer 30, the total is 120; evicting the 20
  // gives 100, which fits, and the 30 stays.
  std::int64_t total = 0;
  for (const auto& e : all) total += e.bytes;
  std::vector<std::string> evicted;
  if (total <= budget_) return evicted;
  // Points into `all`, which must therefore not change until the loop is done.
  std::vector<const AttachmentEntry*> candidates;
  for (const auto& e : all)
    if (!e.pinned && !e.prepared) candidates.push_back(&e);
  // Times are compared as strings; an entry without one has an empty string and goes first.
  std::sort(candidates.begin(), candidates.end(),
            [](const AttachmentEntry* a, const AttachmentEntry* b) { return a->touchedAt < b->touchedAt; });
  Json meta = readMeta();
  for (const auto* e : candidates) {
    if (total <= budget_) break;
    caches_.remove(kAttachmentCache, e->url);
    meta.erase(e->url);
    total -= e->bytes;
    evicted.push_back(e->url);
  }
  writeMeta(meta);
  return evicted;
}

// Rebuilds the list on each call, leaving out expired entries and any earlier one for this URL.
// The new entry goes last with a fresh time, so a URL is held once and its 30 minutes start again.
void AttachmentCache::rememberMissing(const std::string& url) {
  std::lock_guard lock(mu_);
  Json list = Json::array();
  if (auto text = session_.get(kMissingFirstPartyKey)) {
    auto parsed = parseJsonOrDiscarded(*text);
    if (parsed.is_array()) list = parsed;
  }
  const std::int64_t now = clock_.nowMs();
  Json kept = Json::array();
  for (const auto& e : list)
    if (e.is_object() && e.value("url", "") != url && now - e.value("at", std::int64_t{0}) < 30 * 60 * 1000) kept.push_back(e);
  kept.push_back({{"url", url}, {"at", now}});
  // The oldest are at the front and are dropped first: 1001 entries lose one.
  if (kept.size() > 1000) kept.erase(kept.begin(), kept.begin() + static_cast<long>(kept.size() - 1000));
  session_.set(kMissingFirstPartyKey, kept.dump());
}

// Only reads: expired entries are ignored, and leave the list at the next rememberMissing(). The
// limit is exclusive, so an entry exactly 1,800,000 ms old no longer counts.
bool AttachmentCache::knownMissing(const std::string& url) {
  std::lock_guard lock(mu_);
  auto text = session_.get(kMissingFirstPartyKey);
  if (!text) return false;
  auto list = parseJsonOrDiscarded(*text);
  if (!list.is_array()) return false;
  const std::int64_t now = clock_.nowMs();
  for (const auto& e : list)
    if (e.is_object() && e.value("url", "") == url && now - e.value("at", std::int64_t{0}) < 30 * 60 * 1000) return true;
  return false;
}

}  // namespace quorel::store
