/*
 * Watches collections for changes and reports them to callbacks as create, update and delete. Each
 * subscription has its own thread, which compares polled listings with a snapshot of the records
 * seen before. Subscriptions to the same workspace also share a server-sent stream, whose events
 * mostly wake the poll threads early; only a delete that names its record is reported straight
 * from the stream's thread. The feed's mu_ guards the maps of subscriptions and streams, while
 * each subscription's own mu guards its flags and snapshot. Threads are joined and callbacks are
 * run without mu_ held, because both can lead back into code that takes it.
 */
#include "core/cloud/change_feed.hpp"

#include <algorithm>
#include <chrono>
#include <regex>

#include "core/base/base.hpp"
#include "core/cloud/client.hpp"
#include "core/cloud/error.hpp"
#include "core/cloud/filter.hpp"
#include "core/cloud/http.hpp"
#include "core/cloud/url.hpp"

namespace quorel::cloud {

namespace {

// Only these collections attach to a stream. The list below asks the service for the same names,
// so the two have to change together.
const std::set<std::string> kHintedCollections = {"objects", "object_types", "object_properties", "content"};
constexpr const char* kHintedList = "objects,object_types,object_properties,content";

// Finds the first workspace_id = "..." in a filter and removes the backslash escapes, so "a\"b"
// yields a"b. An empty answer means that the filter names no workspace, and the subscription then
// lives on polling alone.
std::string workspaceOfFilter(const std::string& filter) {
  static const std::regex re(R"re(workspace_id\s*=\s*"((?:[^"\\]|\\.)*)")re");
  std::smatch m;
  if (!std::regex_search(filter, m, re)) return {};
  std::string out;
  const std::string v = m[1];
  for (size_t i = 0; i < v.size(); ++i) out.push_back(v[i] == '\\' && i + 1 < v.size() ? v[++i] : v[i]);
  return out;
}

// Answers an empty string for a missing or non-string id; such records are skipped, since the
// snapshot is keyed by id.
std::string idOf(const Json& record) {
  auto it = record.find("id");
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The service's `updated` as milliseconds, and the text form it writes (space or "T").
std::optional<std::int64_t> updatedMs(const Json& record, bool* spaced = nullptr) {
  auto it = record.find("updated");
  if (it == record.end() || !it->is_string()) return std::nullopt;
  std::string v = it->get<std::string>();
  // In "2026-01-01 10:00:00.000Z" the character at index 10 is the space. It is replaced by "T"
  // for parsing, and the caller is told, so that it can write its cursor in the form the service
  // used.
  if (v.size() > 10 && v[10] == ' ') {
    v[10] = 'T';
    if (spaced) *spaced = true;
  }
  return msFromIso(v);
}

}  // namespace

// State shared by the subscription's own thread, the stream thread and callers of pollNow. Each
// thread holds a shared_ptr while it uses it, so it outlives its removal from the feed's map.
struct ChangeFeed::Subscription {
  std::string id;
  std::string collection;
  FeedOptions options;
  Callback callback;
  std::string workspace;  // of the filter, for push hints

  std::mutex mu;
  // Wakes both sides: the poll thread when a poll is requested or it has to stop, and pollNow
  // callers when a poll has finished.
  std::condition_variable cv;
  bool stop = false;
  bool rerun = false;
  bool rerunFull = false;
  // Counts finished rounds, including those that failed or found no session, so that pollNow does
  // not hang while the service is away.
  std::uint64_t pollsDone = 0;
  bool polling = false;
  std::thread thread;

  // Touched only by the subscription's thread (and pushed deletes, under mu).
  std::map<std::string, std::pair<std::string, Json>> snapshot;
  bool initialised = false;
  std::optional<std::int64_t> cursorMs;
  bool cursorSpaced = false;
  // Device time at which the last completed full poll began; zero makes the first poll a full one.
  std::int64_t lastFullMs = 0;

  std::string streamKey;  // under ChangeFeed::mu_
};

// One connection shared by all listeners with the same key. The cancel flag is atomic because the
// running request watches it without taking a lock.
struct ChangeFeed::Stream {
  std::string key;
  std::string url;
  std::string token;
  std::set<std::string> listeners;
  std::atomic<bool> cancel{false};
  std::mutex waitMu;
  std::condition_variable waitCv;
  std::thread thread;
};

ChangeFeed::ChangeFeed(CloudClient& client) : client_(client) {}

ChangeFeed::~ChangeFeed() {
  // The ids are copied first, because unsubscribe takes mu_ itself and erases from the map being
  // walked.
  std::vector<std::string> ids;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, _] : subs_) ids.push_back(id);
  }
  for (auto& id : ids) unsubscribe(id);
}

std::string ChangeFeed::subscribe(const std::string& collection, const FeedOptions& options, Callback callback) {
  auto s = std::make_shared<Subscription>();
  s->collection = collection;
  s->options = options;
  // A batch of 0 or less would ask for empty pages, so it becomes 1.
  s->options.batch = std::max(1, options.batch);
  s->callback = std::move(callback);
  s->workspace = workspaceOfFilter(options.filter);
  if (options.skipInitialSnapshot && options.incrementalPoll) {
    s->initialised = true;
    s->cursorMs = client_.clock().nowMs() - 1;
  }
  {
    std::lock_guard lk(mu_);
    s->id = "sub-" + std::to_string(nextId_++);
    subs_[s->id] = s;
  }
  // The subscription has to be in the map by now, because attach ignores an id it cannot find
  // there.
  attach(s);
  s->thread = std::thread([this, s] { run(s); });
  return s->id;
}

// Takes the subscription out of the maps under mu_, then stops its threads with the lock released,
// since a stream thread may be waiting for mu_ in onPush. An unknown or already removed id is
// ignored.
void ChangeFeed::unsubscribe(const std::string& id) {
  std::shared_ptr<Subscription> s;
  std::vector<std::shared_ptr<Stream>> toStop;
  {
    std::lock_guard lk(mu_);
    auto it = subs_.find(id);
    if (it == subs_.end()) return;
    s = it->second;
    subs_.erase(it);
    detach(*s, toStop);
  }
  stopStreams(toStop);
  {
    // Setting the flag under the mutex keeps the thread from missing the wake-up between testing
    // its condition and going to sleep.
    std::lock_guard lk(s->mu);
    s->stop = true;
  }
  s->cv.notify_all();
  if (s->thread.joinable()) {
    // A callback may unsubscribe itself. The call then runs on the very thread it would have to
    // join, so that thread is detached and leaves its loop by the stop flag.
    if (s->thread.get_id() == std::this_thread::get_id())
      s->thread.detach();
    else
      s->thread.join();
  }
}

void ChangeFeed::setPushHints(bool enabled) {
  {
    std::lock_guard lk(mu_);
    pushHints_ = enabled;
  }
  // Reattaching applies the switch: every stream is dropped, and attach opens none while hints are
  // off.
  sessionChanged();
}

size_t ChangeFeed::streamCount() const {
  std::lock_guard lk(mu_);
  return streams_.size();
}

// Detaches every subscription and attaches it again under the current base URL and token. Streams
// lose their last listener on the way, so they are reopened even when the token is unchanged.
void ChangeFeed::sessionChanged() {
  std::vector<std::shared_ptr<Subscription>> subs;
  std::vector<std::shared_ptr<Stream>> toStop;
  {
    std::lock_guard lk(mu_);
    for (auto& [_, s] : subs_) {
      detach(*s, toStop);
      subs.push_back(s);
    }
  }
  // Runs after mu_ is released, because attach takes it for each subscription.
  for (auto& s : subs) attach(s);
  stopStreams(toStop);
}

// Joins a subscription to the stream for its workspace, opening one if none exists. Without a
// workspace, a hinted collection, a token or a usable base URL it returns quietly, and polling
// goes on alone.
void ChangeFeed::attach(const std::shared_ptr<Subscription>& s) {
  if (s->workspace.empty() || !kHintedCollections.count(s->collection)) return;
  const std::string token = client_.session().token;
  if (token.empty()) return;
  std::string base;
  try {
    base = client_.baseUrl();
  } catch (const std::exception&) {
    return;
  }
  // The full token is part of the key, so a new token leads to a new stream instead of one still
  // running on the old token.
  const std::string key = base + "\n" + s->workspace + "\n" + tokenFingerprint(token) + token;
  std::shared_ptr<Stream> start;
  {
    std::lock_guard lk(mu_);
    // Checked again under the lock: since the caller last held it, the subscription may have been
    // removed or attached by another call.
    if (!pushHints_ || !subs_.count(s->id) || !s->streamKey.empty()) return;
    auto& st = streams_[key];
    if (!st) {
      st = std::make_shared<Stream>();
      st->key = key;
      // A base path of /api is dropped, so the result is /api/realtime/... and not
      // /api/api/realtime/...; any other base path is kept in front.
      std::string path = urlPath(base);
      st->url = urlOrigin(base) + (path == "/api" ? std::string() : path) + "/api/realtime/collection-changes" +
                queryString({{"workspace_id", s->workspace}, {"collections", kHintedList}});
      st->token = token;
      start = st;
    }
    st->listeners.insert(s->id);
    s->streamKey = key;
  }
  if (start) start->thread = std::thread([this, start] { streamLoop(start); });
}

// The caller holds mu_. A stream without listeners leaves the map at once but is only handed over
// in toStop, because joining its thread has to wait until the lock is released.
void ChangeFeed::detach(Subscription& s, std::vector<std::shared_ptr<Stream>>& toStop) {
  if (s.streamKey.empty()) return;
  auto it = streams_.find(s.streamKey);
  s.streamKey.clear();
  if (it == streams_.end()) return;
  it->second->listeners.erase(s.id);
  if (it->second->listeners.empty()) {
    toStop.push_back(it->second);
    streams_.erase(it);
  }
}

// Cancels all the streams before joining any, so they wind down side by side rather than one after
// another. Call it without mu_, which a stream thread may need before it can end.
void ChangeFeed::stopStreams(std::vector<std::shared_ptr<Stream>>& streams) {
  for (auto& st : streams) {
    st->cancel = true;
    st->waitCv.notify_all();
  }
  for (auto& st : streams)
    if (st->thread.joinable()) {
      // A pushed delete runs its callback on the stream's thread, and that callback may
      // unsubscribe the last listener; a thread cannot join itself.
      if (st->thread.get_id() == std::this_thread::get_id())
        st->thread.detach();
      else
        st->thread.join();
    }
  streams.clear();
}

// Keeps one stream connected until it is cancelled, whether it ends by an error or normally. Waits
// between tries grow from 1 s to 2, 4, 8 and 16 s and then stay at 30 s; a successful open starts
// them again at 1 s.
void ChangeFeed::streamLoop(std::shared_ptr<Stream> st) {
  ensureAltSignalStack();
  std::int64_t backoffMs = 1000;
  while (!st->cancel) {
    HttpRequest r;
    r.url = st->url;
    // The token travels in a header, never in the URL.
    r.headers.emplace_back("Authorization", "Bearer " + st->token);
    r.timeoutMs = 0;
    auto onOpen = [&] {
      backoffMs = 1000;
      // Changes made before the stream was (re)opened sent their events to nobody.
      onPush(st, Json{{"action", "reconnect"}});
    };
    auto onEvent = [&](const SseEvent& e) {
      if (e.event != "collection_change") return;
      Json data = parseJsonOrDiscarded(e.data);
      if (data.is_object()) onPush(st, data);
    };
    try {
      sseStream(r, onOpen, onEvent, st->cancel);
    } catch (const std::exception&) {
    }
    std::unique_lock lk(st->waitMu);
    st->waitCv.wait_for(lk, std::chrono::milliseconds(backoffMs), [&] { return st->cancel.load(); });
    backoffMs = std::min<std::int64_t>(backoffMs * 2, 30'000);
  }
}

// Passes one event to the stream's listeners. The targets are copied under mu_ and served after it
// is released, so a callback can call back into the feed.
void ChangeFeed::onPush(const std::shared_ptr<Stream>& st, const Json& event) {
  std::vector<std::shared_ptr<Subscription>> targets;
  {
    std::lock_guard lk(mu_);
    for (const auto& id : st->listeners)
      if (auto it = subs_.find(id); it != subs_.end()) targets.push_back(it->second);
  }
  const std::string action = event.value("action", "");
  for (auto& s : targets) {
    if (action == "reconnect") {
      std::lock_guard lk(s->mu);
      s->rerun = true;
      s->cv.notify_all();
      continue;
    }
    // The stream carries all hinted collections, so each subscription picks out its own.
    if (event.value("collection", "") != s->collection) continue;
    if (action == "delete") {
      Json record;
      // Prefers the record sent with the event and otherwise builds a small one from the ids; with
      // neither, the delete is left to a full poll.
      if (auto r = event.find("record"); r != event.end() && r->is_object() && !idOf(*r).empty()) {
        record = *r;
      } else if (event.value("recordId", Json()).is_string() && event.value("workspaceId", Json()).is_string()) {
        record = Json{{"id", event["recordId"]},
                      {"workspace_id", event["workspaceId"]},
                      {"updated_at", event.value("updatedAt", Json())}};
      }
      if (!record.is_null()) {
        {
          std::lock_guard lk(s->mu);
          // Erased before the callback, so that the next full poll does not find the record
          // missing and look into it again.
          s->snapshot.erase(idOf(record));
        }
        try {
          s->callback("delete", record);
        } catch (const std::exception&) {
        }
        continue;
      }
      std::lock_guard lk(s->mu);
      // An incremental poll sees only records that exist, so a delete that cannot be named needs a
      // full listing to show what is gone.
      s->rerun = true;
      s->rerunFull = true;
      s->cv.notify_all();
      continue;
    }
    // Creates and updates are not reported from the event; it only wakes the poll, which reads the
    // record and reports it through the usual comparison.
    std::lock_guard lk(s->mu);
    s->rerun = true;
    s->cv.notify_all();
  }
}

// Must not be called from a callback on the subscription's own poll thread: it would wait for a
// poll that only this thread can run.
void ChangeFeed::pollNow(const std::string& id, bool full) {
  std::shared_ptr<Subscription> s;
  {
    std::lock_guard lk(mu_);
    auto it = subs_.find(id);
    if (it == subs_.end()) return;
    s = it->second;
  }
  std::unique_lock lk(s->mu);
  // A poll running now may have read the service before the change the caller made.
  std::uint64_t target = s->pollsDone + (s->polling ? 2 : 1);
  s->rerun = true;
  // Combined with the old value, so an incremental request cannot weaken a full one that is
  // already waiting.
  s->rerunFull = s->rerunFull || full;
  s->cv.notify_all();
  s->cv.wait(lk, [&] { return s->stop || s->pollsDone >= target; });
}

// Polls once at once and then after each interval or earlier request. The mutex is released during
// the poll, so pushes and pollNow can leave new requests meanwhile.
void ChangeFeed::run(std::shared_ptr<Subscription> s) {
  ensureAltSignalStack();
  // An unset interval is 5 s, and nothing polls more often than every 250 ms unless it is asked
  // to.
  const std::int64_t interval = std::max<std::int64_t>(250, s->options.pollIntervalMs.value_or(5000));
  bool first = true;
  std::unique_lock lk(s->mu);
  while (!s->stop) {
    if (!first && !s->rerun) s->cv.wait_for(lk, std::chrono::milliseconds(interval), [&] { return s->stop || s->rerun; });
    if (s->stop) break;
    first = false;
    bool full = s->rerunFull;
    // Cleared before the poll starts: a request that arrives during it sets the flag again and
    // brings another round.
    s->rerun = false;
    s->rerunFull = false;
    s->polling = true;
    lk.unlock();
    poll(*s, full);
    lk.lock();
    s->polling = false;
    ++s->pollsDone;
    s->cv.notify_all();
  }
}

// Reads the collection and reports how it differs from the snapshot. The incremental way asks only
// for recently updated records; the full way lists everything and is the one that can notice
// deletions. Any failure ends the round, and the next one starts from the state kept so far.
void ChangeFeed::poll(Subscription& s, bool forceFull) {
  if (!client_.session().valid()) return;
  const std::int64_t now = client_.clock().nowMs();
  const std::int64_t interval = std::max<std::int64_t>(250, s.options.pollIntervalMs.value_or(5000));
  // Full polls never come more often than ordinary ones. With a 1 s interval and a 60 s full
  // interval, roughly every sixtieth poll is full.
  const std::int64_t fullEvery = std::max(interval, s.options.fullPollIntervalMs.value_or(5000));
  const bool fullDue = now - s.lastFullMs >= fullEvery;
  // A callback that throws does not keep the remaining changes of this poll from being reported.
  auto report = [&](const char* action, const Json& record) {
    try {
      s.callback(action, record);
    } catch (const std::exception&) {
    }
  };
  std::optional<std::int64_t> newest;
  // Tracks the newest service time in the answer. The cursor is later set 1 ms before it: after a
  // record at 1000 ms the next poll asks for updates after 999, so another write in that same
  // millisecond is still seen. Repeats are sorted out by comparing texts.
  auto noteUpdated = [&](const Json& r) {
    bool spaced = false;
    if (auto ms = updatedMs(r, &spaced); ms && (!newest || *ms > *newest)) {
      newest = ms;
      s.cursorSpaced = spaced;
    }
  };
  try {
    const std::string& f = s.options.filter;
    if (s.options.incrementalPoll && s.initialised && s.cursorMs && !forceFull && !fullDue) {
      std::string since = isoFromMs(*s.cursorMs);
      if (s.cursorSpaced) since[10] = ' ';
      std::string cond = "updated > " + filterLiteral(since);
      // The parentheses keep an "or" inside the subscriber's filter from escaping the added time
      // condition.
      Json items = client_.list(s.collection, {f.empty() ? cond : "(" + f + ") && " + cond, {}, {}}, s.options.batch);
      for (const auto& r : items) {
        std::string id = idOf(r);
        if (id.empty()) continue;
        noteUpdated(r);
        std::string text = jsStringify(r);
        std::unique_lock lk(s.mu);
        auto it = s.snapshot.find(id);
        // No action for a record whose text is unchanged, which is normal here because the cursor
        // overlaps the last answer.
        const char* action = it == s.snapshot.end() ? "create" : it->second.first != text ? "update" : nullptr;
        s.snapshot[id] = {text, r};
        // The callback runs without the lock, so it may use the feed and a pushed delete is not
        // held up.
        lk.unlock();
        if (action) report(action, r);
      }
    } else {
      Json items = client_.list(s.collection, {f, {}, {}}, s.options.batch);
      std::map<std::string, std::pair<std::string, Json>> next;
      for (const auto& r : items) {
        std::string id = idOf(r);
        if (id.empty()) continue;
        noteUpdated(r);
        next[id] = {jsStringify(r), r};
      }
      std::map<std::string, std::pair<std::string, Json>> before;
      {
        std::lock_guard lk(s.mu);
        // Compared as a copy, because a pushed delete may erase from the snapshot while the
        // requests below run.
        before = s.snapshot;
      }
      // A record missing from a paged listing of a set that changed while it was read is
      // not yet gone: ask for the missing ids by key before calling them deleted.
      std::vector<std::string> missing;
      for (const auto& [id, _] : before)
        if (!next.count(id)) missing.push_back(id);
      std::set<std::string> stillThere;
      bool confirmFailed = false;
      // Asks in groups of 50 to keep the filter short: 120 missing ids take three requests of 50,
      // 50 and 20.
      for (size_t i = 0; i < missing.size() && s.initialised; i += 50) {
        std::string ids;
        for (size_t j = i; j < std::min(missing.size(), i + 50); ++j)
          ids += (ids.empty() ? "" : " || ") + filterEquals("id", missing[j]);
        try {
          Json found = client_.list(s.collection, {f.empty() ? ids : "(" + f + ") && (" + ids + ")", {}, {}}, 50);
          for (const auto& r : found)
            if (!idOf(r).empty()) {
              stillThere.insert(idOf(r));
              // The answer also brings the record's current text, so a change to it is reported as
              // an update in this same poll.
              next[idOf(r)] = {jsStringify(r), r};
            }
        } catch (const std::exception&) {
          confirmFailed = true;
        }
      }
      // The very first listing of a subscription that is not yet initialised only fills the
      // snapshot and reports nothing.
      if (s.initialised) {
        for (const auto& [id, entry] : next) {
          auto it = before.find(id);
          if (it == before.end()) report("create", entry.second);
          else if (it->second.first != entry.first) report("update", entry.second);
        }
        for (const auto& id : missing) {
          if (stillThere.count(id)) continue;
          // One failed group leaves every unfound id in doubt, since it is not recorded which
          // group an id was in.
          if (confirmFailed) {
            next[id] = before[id];  // unconfirmed: keep it and ask again next time
            continue;
          }
          report("delete", before[id].second);
        }
      }
      {
        std::lock_guard lk(s.mu);
        s.snapshot = std::move(next);
        s.initialised = true;
      }
      // Reached only when the listing went through, so a failed full poll stays due and is tried
      // again next time.
      s.lastFullMs = now;
    }
    // The service's own `updated` only: the device's clock never moves the cursor.
    if (newest && (!s.cursorMs || *newest - 1 > *s.cursorMs)) s.cursorMs = *newest - 1;
  } catch (const std::exception&) {
    // Polls never fail the feed; the next one tries again.
  }
}

}  // namespace quorel::cloud
