/*
 * Checks named commands against JSON tables, runs their handlers and hands each result to a reply
 * callback. A call is validated, then scheduled: synchronous commands run on the caller's thread,
 * asynchronous ones on a worker pool, and those with a lane value queue behind earlier calls with
 * that value. Calls arriving as text may be answered by a text handler before any parsing, and
 * otherwise join the ordinary path. The tables must be loaded before handlers are registered,
 * since registration refuses undeclared names. Events travel apart from calls: host events fan out
 * to sinks, page events go to one handler per name.
 */
#include "core/bridge/dispatcher.hpp"

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include "core/base/error.hpp"
#include "core/base/executor.hpp"
#include "core/base/js_json.hpp"
#include "core/base/json.hpp"
#include "core/base/json_members.hpp"

namespace quorel {

namespace {

struct ArgSpec {
  // The argument's name without the trailing '?' that marks it optional in the table.
  std::string key;
  bool optional = false;
  std::set<std::string> types;  // string, boolean, number, integer, null, bytes, object, array, any
};

struct CommandSpec {
  std::vector<ArgSpec> args;
  bool async = false;
  // The argument naming the record a write changes: calls with the same value run one
  // after the other in the order they arrived, whatever the number of workers.
  std::string lane;
};

// Splits on '|' and trims spaces, so "string | null" becomes {"null", "string"}. Blank pieces are
// dropped, and an empty text gives an empty set, which no value satisfies in validate.
std::set<std::string> parseTypes(const std::string& text) {
  std::set<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t bar = text.find('|', start);
    std::string t = text.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
    // For a piece made only of spaces find_first_not_of gives npos, so this erases the whole
    // piece; the next line then computes npos + 1 = 0 and erases nothing more.
    t.erase(0, t.find_first_not_of(' '));
    t.erase(t.find_last_not_of(' ') + 1);
    if (!t.empty()) out.insert(t);
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return out;
}

// A type name outside this list matches nothing, so a misspelt type in a table makes validate
// refuse the values given for that argument.
bool matches(const std::string& type, const Json& v) {
  if (type == "any") return true;
  if (type == "string") return v.is_string();
  if (type == "boolean") return v.is_boolean();
  if (type == "number") return v.is_number();
  if (type == "integer") return v.is_number_integer() || (v.is_number_float() && v.get<double>() == static_cast<double>(static_cast<int64_t>(v.get<double>())));
  if (type == "null") return v.is_null();
  if (type == "object") return v.is_object();
  if (type == "array") return v.is_array();
  if (type == "bytes") {
    // Bytes travel as an array of integers from 0 to 255: [0, 255] and [] pass, while [256], [-1]
    // and [1.0] do not.
    if (!v.is_array()) return false;
    for (const auto& b : v)
      if (!b.is_number_integer() || b.get<int64_t>() < 0 || b.get<int64_t>() > 255) return false;
    return true;
  }
  return false;
}

// Joins the names in the set's sorted order, so "string|null" reads "null or string" in the error
// text.
std::string describe(const std::set<std::string>& types) {
  std::string s;
  for (const auto& t : types) s += (s.empty() ? "" : " or ") + t;
  return s;
}

// Workers share their state with the pool, so that at shutdown a worker stuck in a
// handler (a keyring prompt, a dialog) can be left behind instead of hanging the exit.
class WorkerPool {
 public:
  // Zero threads asked for still gives one, or posted jobs would never run. Each thread is counted
  // here rather than by itself, so the destructor's count includes workers that have not yet
  // begun. The lambda holds its own shared_ptr, which keeps the state alive for a detached thread
  // that outlives the pool.
  explicit WorkerPool(unsigned n) : state_(std::make_shared<State>()) {
    for (unsigned i = 0; i < std::max(1u, n); ++i) {
      ++state_->running;
      std::thread([s = state_] { run(*s); }).detach();
    }
  }
  ~WorkerPool() {
    std::unique_lock lk(state_->mu);
    state_->stop = true;
    state_->cv.notify_all();
    // Waiting releases the mutex, which the workers need to see stop and count themselves out.
    // After two seconds the destructor returns whatever the count is.
    state_->idle.wait_for(lk, std::chrono::seconds(2), [&] { return state_->running == 0; });
  }
  // A job must not let an exception escape: run has no catch, and an exception leaving a thread
  // ends the process. Handler exceptions are already turned into results by runCaught.
  void post(std::function<void()> job) {
    {
      std::lock_guard lk(state_->mu);
      state_->jobs.push_back(std::move(job));
    }
    state_->cv.notify_one();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::condition_variable idle;
    std::deque<std::function<void()>> jobs;
    unsigned running = 0;
    bool stop = false;
  };
  static void run(State& s) {
    // A handler that overflows its stack is still logged as a panic.
    ensureAltSignalStack();
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lk(s.mu);
        s.cv.wait(lk, [&] { return s.stop || !s.jobs.empty(); });
        // Tested before the queue is looked at, so stop wins even when jobs are waiting.
        if (s.stop) {
          // Queued calls are dropped at shutdown; nobody waits for their replies.
          if (--s.running == 0) s.idle.notify_all();
          return;
        }
        job = std::move(s.jobs.front());
        s.jobs.pop_front();
      }
      // Run with the mutex released, so other workers can take jobs and this job can itself post.
      job();
    }
  }
  std::shared_ptr<State> state_;
};

// Replies and events reach a JavaScript page: print them as JSON.stringify would.
std::string dumpValue(const Json& v) { return jsStringify(v); }

// A handler's answer, or what it threw as the page reads it.
CommandResult runCaught(const std::function<std::string()>& call) {
  CommandResult r;
  try {
    r.valueJson = call();
    r.ok = true;
  } catch (const EngineError& e) {
    r.error = e.what();
    r.code = e.code();
  } catch (const std::exception& e) {
    r.error = e.what();
  } catch (...) {
    r.error = "Unknown error";
  }
  return r;
}

// A call's arguments from their text (none: "{}"); a reply says so when they are not JSON.
std::optional<Json> parseArgs(const std::string& command, std::string_view text, const Dispatcher::Reply& reply) {
  try {
    return parseJson(text.empty() ? std::string_view("{}") : text);
  } catch (const std::exception& e) {
    reply({false, {}, "invalid args for command `" + command + "`: not JSON (" + e.what() + ")"});
    return std::nullopt;
  }
}

// The value of a top-level member that is a string written without escapes, found
// without parsing the rest; nothing when it is missing, written twice or not so plain.
std::optional<std::string> plainStringMember(std::string_view json, std::string_view key) {
  std::optional<std::string> found;
  int seen = 0;
  const bool object = forEachJsonMember(json, [&](std::string_view k, std::string_view, std::string_view v) {
    if (k != key) return true;
    ++seen;
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"' && v.find('\\') == std::string_view::npos)
      found = std::string(v.substr(1, v.size() - 2));
    return true;
  });
  if (!object || seen != 1) return std::nullopt;
  return found;
}

}  // namespace

struct Dispatcher::Impl {
  // The command table and the two event sets are filled in the constructor and not changed
  // afterwards, so they are read without a lock. std::less<> allows lookups by string_view without
  // building a string.
  std::map<std::string, CommandSpec, std::less<>> specs;
  std::set<std::string, std::less<>> pageEvents;
  std::set<std::string, std::less<>> hostEvents;
  // Guards the handler maps, the sinks and nextSink. Handlers and sinks are copied out under it
  // and called after it is released, so they can call back into the dispatcher.
  mutable std::mutex mu;
  std::map<std::string, RawHandler, std::less<>> handlers;
  std::map<std::string, TextHandler, std::less<>> textHandlers;
  std::map<std::string, PageEventHandler, std::less<>> pageHandlers;
  std::map<int, EventSink> sinks;
  int nextSink = 1;
  std::unique_ptr<WorkerPool> pool;
  // Lanes with a call running; the calls queued behind it.
  std::mutex lanesMu;
  // A key being present means that lane is busy, even when its deque is empty. Keys are argument
  // values alone, so different commands with the same lane value share one queue.
  std::map<std::string, std::deque<std::function<void()>>> lanes;

  void runInLane(const std::string& key, std::function<void()> job);
  void finishLaneJob(const std::string& key);
  // Where a call runs: in its lane, on a worker, or here.
  void schedule(const CommandSpec& spec, const std::optional<std::string>& lane, std::function<void()> run);
};

// A lane counts only for asynchronous commands; a synchronous one runs at once, even while its
// lane is busy. An asynchronous call without a lane value goes straight to the pool, with no order
// kept against others.
void Dispatcher::Impl::schedule(const CommandSpec& spec, const std::optional<std::string>& lane, std::function<void()> run) {
  if (spec.async && lane) {
    runInLane(*lane, std::move(run));
  } else if (spec.async) {
    pool->post(std::move(run));
  } else {
    run();
  }
}

// With calls A, B and C for lane "a1", A is posted while B and C wait in the deque; when A ends B
// is posted, then C, and after C the lane is erased.
void Dispatcher::Impl::runInLane(const std::string& key, std::function<void()> job) {
  {
    std::lock_guard lk(lanesMu);
    auto it = lanes.find(key);
    if (it != lanes.end()) {
      it->second.push_back(std::move(job));
      return;
    }
    // The lane is claimed under the same lock as the lookup and before posting, so a call arriving
    // in between queues up instead of starting beside this one.
    lanes.emplace(key, std::deque<std::function<void()>>{});
  }
  pool->post([this, key, job = std::move(job)] {
    job();
    finishLaneJob(key);
  });
}

// Runs after each lane job, once its reply has been made, and either frees the lane or posts the
// next call. Erasing idle lanes keeps the map from growing with every value ever seen.
void Dispatcher::Impl::finishLaneJob(const std::string& key) {
  std::function<void()> next;
  {
    std::lock_guard lk(lanesMu);
    auto it = lanes.find(key);
    if (it == lanes.end()) return;
    if (it->second.empty()) {
      lanes.erase(it);
      return;
    }
    next = std::move(it->second.front());
    it->second.pop_front();
  }
  // Posted rather than run here, so a long lane goes to the back of the pool's queue after each
  // call and lets other jobs in.
  pool->post([this, key, next = std::move(next)] {
    next();
    finishLaneJob(key);
  });
}

Dispatcher::Dispatcher(const std::vector<std::string>& definitions, unsigned workerThreads)
    : impl_(std::make_unique<Impl>()) {
  for (const auto& text : definitions) {
    Json def = parseJson(text);
    for (const auto& [name, cmd] : def.at("commands").items()) {
      // Names must be unique across all definitions, not just within one.
      if (impl_->specs.count(name)) throw std::logic_error("command defined twice: " + name);
      CommandSpec spec;
      spec.async = cmd.value("async", false);
      spec.lane = cmd.value("lane", "");
      for (const auto& [key, type] : cmd.at("args").items()) {
        ArgSpec a;
        // "title?" is stored as key "title" and may be left out.
        a.optional = !key.empty() && key.back() == '?';
        a.key = a.optional ? key.substr(0, key.size() - 1) : key;
        a.types = parseTypes(type.get<std::string>());
        // A type that admits null also makes the argument optional: "string|null" accepts a
        // missing key. The reverse does not hold: "title?" with type "string" still refuses an
        // explicit null.
        if (a.types.count("null")) a.optional = true;
        spec.args.push_back(std::move(a));
      }
      impl_->specs.emplace(name, std::move(spec));
    }
    if (auto pe = def.find("pageEvents"); pe != def.end())
      for (const auto& [name, _] : pe->items()) impl_->pageEvents.insert(name);
    if (auto he = def.find("hostEvents"); he != def.end())
      for (const auto& [name, _] : he->items()) impl_->hostEvents.insert(name);
  }
  // Made last, so a definition that throws leaves no threads started.
  impl_->pool = std::make_unique<WorkerPool>(workerThreads);
}

// Members are destroyed in reverse order, which would take the lanes and their mutex away before
// the pool has waited for its workers; resetting the pool first avoids that.
Dispatcher::~Dispatcher() { impl_->pool.reset(); }

// Wraps the handler so that its value is serialised where the handler runs, and shares onRaw's
// checks for undefined and repeated names.
void Dispatcher::on(std::string_view command, Handler handler) {
  onRaw(command, [handler = std::move(handler)](const Json& args) { return dumpValue(handler(args)); });
}

void Dispatcher::onRaw(std::string_view command, RawHandler handler) {
  if (!impl_->specs.count(command)) throw std::logic_error("command not defined: " + std::string(command));
  std::lock_guard lk(impl_->mu);
  if (!impl_->handlers.emplace(std::string(command), std::move(handler)).second)
    throw std::logic_error("command registered twice: " + std::string(command));
}

void Dispatcher::onText(std::string_view command, TextHandler handler) {
  if (!impl_->specs.count(command)) throw std::logic_error("command not defined: " + std::string(command));
  std::lock_guard lk(impl_->mu);
  if (!impl_->textHandlers.emplace(std::string(command), std::move(handler)).second)
    throw std::logic_error("text handler registered twice: " + std::string(command));
}

bool Dispatcher::takesText(std::string_view command) const {
  std::lock_guard lk(impl_->mu);
  return impl_->textHandlers.find(command) != impl_->textHandlers.end();
}

// The transport gets both parts as copies, because the views found here point into the message.
// When it gets nothing, the message has not been consumed and can be parsed whole.
std::optional<std::pair<std::string, std::string>> Dispatcher::textCall(std::string_view message,
                                                                        std::string_view kind) const {
  auto command = plainStringMember(message, "command");
  if (!command || !takesText(*command)) return std::nullopt;
  if (!kind.empty() && plainStringMember(message, "kind") != std::optional<std::string>(std::string(kind))) return std::nullopt;
  std::string_view args;
  int seen = 0;
  forEachJsonMember(message, [&](std::string_view k, std::string_view, std::string_view v) {
    if (k == "args") {
      ++seen;
      args = v;
    }
    return true;
  });
  // A repeated "args" is ambiguous, and a value that is not an object is left to the ordinary
  // path, which produces the error text.
  if (seen != 1 || args.empty() || args.front() != '{') return std::nullopt;
  return std::make_pair(std::move(*command), std::string(args));
}

bool Dispatcher::hasHandler(std::string_view command) const {
  std::lock_guard lk(impl_->mu);
  return impl_->handlers.find(command) != impl_->handlers.end();
}

bool Dispatcher::isDefined(std::string_view command) const { return impl_->specs.count(command) > 0; }

std::vector<std::string> Dispatcher::definedCommands() const {
  std::vector<std::string> out;
  for (const auto& [name, _] : impl_->specs) out.push_back(name);
  return out;
}

// Reports the first failing argument in table order. Keys the table does not declare are ignored,
// and null counts as an object without arguments, so it passes when all of them are optional.
std::string Dispatcher::validate(const std::string& command, const Json& args) const {
  auto it = impl_->specs.find(command);
  if (it == impl_->specs.end()) return "command " + command + " not found";
  if (!args.is_object() && !args.is_null())
    return "invalid args for command `" + command + "`: expected an object of named arguments";
  for (const auto& a : it->second.args) {
    const Json* v = nullptr;
    if (args.is_object())
      if (auto f = args.find(a.key); f != args.end()) v = &*f;
    // A key present with the value null is not missing: it goes on to the type check below.
    if (v == nullptr) {
      if (a.optional) continue;
      return "invalid args `" + a.key + "` for command `" + command + "`: command " + command +
             " missing required key " + a.key;
    }
    bool ok = false;
    for (const auto& t : a.types) ok = ok || matches(t, *v);
    if (!ok)
      return "invalid args `" + a.key + "` for command `" + command + "`: expected " + describe(a.types);
  }
  return {};
}

void Dispatcher::invoke(const std::string& command, std::string argsJson, Reply reply) {
  TextHandler text;
  {
    std::lock_guard lk(impl_->mu);
    if (auto t = impl_->textHandlers.find(command); t != impl_->textHandlers.end()) text = t->second;
  }
  const auto spec = impl_->specs.find(command);
  std::optional<std::string> lane;
  // The table entry is only dereferenced when a text handler was found, and onText accepts only
  // defined commands, so the iterator is valid here.
  if (text && !spec->second.lane.empty()) {
    lane = plainStringMember(argsJson, spec->second.lane);
    // Without a readable lane value the call could overtake others for the same record, so the
    // text handler is given up and the parsed path works out the lane.
    if (!lane) text = nullptr;
  }
  if (!text) {
    if (auto args = parseArgs(command, argsJson, reply)) invoke(command, *args, std::move(reply));
    return;
  }
  // The text handler first; what it leaves is parsed and handled here, in the same lane,
  // so the order of calls to one record holds whichever way each went.
  auto run = [this, command, text = std::move(text), args = std::move(argsJson), reply = std::move(reply)]() mutable {
    std::optional<std::string> value;
    // runCaught serves here only to catch what the text handler throws; its answer goes into
    // value, so that "no answer" stays distinct from an empty text.
    CommandResult r = runCaught([&] {
      value = text(args);
      return std::string();
    });
    // A throw is final and becomes an error reply; only a handler that returned nothing lets the
    // call continue, with args still intact.
    if (!r.ok || value) {
      if (value) r.valueJson = std::move(*value);
      reply(std::move(r));
      return;
    }
    auto maybe = parseArgs(command, args, reply);
    if (!maybe) return;
    Json parsed = maybe->is_null() ? Json::object() : std::move(*maybe);
    // This path never enters the other overload, so it must make the same check itself before the
    // handler sees the arguments.
    if (std::string invalid = validate(command, parsed); !invalid.empty()) {
      reply({false, {}, invalid});
      return;
    }
    RawHandler handler;
    {
      std::lock_guard lk(impl_->mu);
      if (auto h = impl_->handlers.find(command); h != impl_->handlers.end()) handler = h->second;
    }
    if (!handler) {
      reply({false, {}, "command " + command + " not found"});
      return;
    }
    reply(runCaught([&] { return handler(parsed); }));
  };
  impl_->schedule(spec->second, lane, std::move(run));
}

void Dispatcher::invoke(const std::string& command, const Json& args, Reply reply) {
  // Checked on the calling thread, so a refused call is answered before invoke returns, even for
  // an asynchronous command.
  std::string invalid = validate(command, args);
  if (!invalid.empty()) {
    reply({false, {}, invalid});
    return;
  }
  RawHandler handler;
  {
    std::lock_guard lk(impl_->mu);
    auto h = impl_->handlers.find(command);
    if (h == impl_->handlers.end()) {
      reply({false, {}, "command " + command + " not found"});
      return;
    }
    handler = h->second;
  }
  // The arguments are copied because the caller's object may be gone when a worker runs this. Null
  // becomes {}, so handlers can look keys up without testing for it.
  auto run = [handler, args = args.is_null() ? Json::object() : args, reply = std::move(reply)]() {
    reply(runCaught([&] { return handler(args); }));
  };
  // The lookup cannot fail here: validate has already refused undefined commands.
  const CommandSpec& spec = impl_->specs.find(command)->second;
  std::optional<std::string> lane;
  if (!spec.lane.empty() && args.is_object() && args.contains(spec.lane) && args[spec.lane].is_string())
    lane = args[spec.lane].get<std::string>();
  impl_->schedule(spec, lane, std::move(run));
}

// A missing key, null and a value of another type all give nothing, so a caller cannot tell them
// apart.
std::optional<std::string> optString(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool optBool(const Json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

// Elements that are not strings are skipped without an error: ["a", 1, "b"] gives a and b.
std::vector<std::string> stringList(const Json& list) {
  std::vector<std::string> out;
  for (const auto& v : list)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// valueJson is pasted in unchecked, so it must already be one valid JSON value; an empty one would
// make the reply malformed.
std::string replyJson(const CommandResult& r) {
  if (r.ok) return "{\"ok\":true,\"value\":" + r.valueJson + "}";
  return errorReplyJson(r.error, r.code);
}

std::string replyJson(CommandResult&& r) {
  if (!r.ok) return errorReplyJson(r.error, r.code);
  // Wrapped in place: a large answer (a workspace snapshot, megabytes) is not copied
  // into a fresh buffer, whose first writes fault in page by page.
  static constexpr std::string_view kHead = "{\"ok\":true,\"value\":";
  std::string out = std::move(r.valueJson);
  out.insert(0, kHead);
  out.push_back('}');
  return out;
}

// Built as a JSON object rather than by joining text, so quotes and line breaks in the error are
// escaped.
std::string errorReplyJson(const std::string& error, const std::string& code) {
  Json reply = {{"ok", false}, {"error", error}};
  if (!code.empty()) reply["code"] = code;
  return jsStringify(reply);
}

// Must not be called from a handler whose own call holds the lane the new asynchronous call needs:
// that call would wait for the handler, and the handler for it. The promise is shared because
// std::function needs a copyable callable and a promise can only be moved.
CommandResult Dispatcher::call(const std::string& command, const Json& args) {
  auto p = std::make_shared<std::promise<CommandResult>>();
  auto f = p->get_future();
  invoke(command, args, [p](CommandResult r) { p->set_value(std::move(r)); });
  return f.get();
}

int Dispatcher::addSink(EventSink sink) {
  std::lock_guard lk(impl_->mu);
  // Ids start at 1 and are not reused, so a stale id cannot remove a newer sink.
  int id = impl_->nextSink++;
  impl_->sinks.emplace(id, std::move(sink));
  return id;
}

void Dispatcher::removeSink(int id) {
  std::lock_guard lk(impl_->mu);
  impl_->sinks.erase(id);
}

void Dispatcher::emit(const std::string& name, const Json& payload) {
  if (!impl_->hostEvents.count(name)) throw std::logic_error("event not declared in a command table: " + name);
  // Calling copies outside the lock lets a sink add or remove sinks. It also means a sink removed
  // during an emit may still receive that event.
  std::vector<EventSink> sinks;
  {
    std::lock_guard lk(impl_->mu);
    for (const auto& [_, s] : impl_->sinks) sinks.push_back(s);
  }
  // Serialised once for all sinks, which then run one after another on the emitting thread in the
  // order they were added.
  std::string text = dumpValue(payload);
  for (const auto& s : sinks) s(name, text);
}

void Dispatcher::onPageEvent(std::string_view name, PageEventHandler handler) {
  if (!impl_->pageEvents.count(name)) throw std::logic_error("page event not defined: " + std::string(name));
  std::lock_guard lk(impl_->mu);
  // A later registration replaces the earlier one, unlike command handlers, where a second one
  // throws.
  impl_->pageHandlers[std::string(name)] = std::move(handler);
}

std::string Dispatcher::receivePageEvent(const std::string& name, const std::string& payloadJson) {
  if (!impl_->pageEvents.count(name)) return "unknown event " + name;
  Json payload;
  try {
    // An event sent without a payload reaches its handler as null.
    payload = parseJson(payloadJson.empty() ? std::string_view("null") : std::string_view(payloadJson));
  } catch (const std::exception& e) {
    return "invalid payload for event " + name + ": " + e.what();
  }
  PageEventHandler h;
  {
    std::lock_guard lk(impl_->mu);
    auto it = impl_->pageHandlers.find(name);
    // A declared event that nobody handles counts as success; only undeclared names are refused.
    if (it == impl_->pageHandlers.end()) return {};
    h = it->second;
  }
  // The handler runs on the calling thread, and the text of a std::exception it throws becomes the
  // returned error.
  try {
    h(payload);
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

}  // namespace quorel
