#pragma once
// The command bridge's host side: one table of commands (commands.json), arguments
// checked against it before any handler runs, asynchronous commands on worker threads,
// and events in both directions. Both transports (WebKit messages, browser-mode HTTP)
// go through one Dispatcher.
#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorel {

// Thrown by a handler; `what()` is returned to the page unchanged.
class CommandError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct CommandResult {
  bool ok = false;
  std::string valueJson;  // the result as JSON text when ok
  std::string error;      // the error text when not ok
  std::string code;       // the error's code where the product defines one (EngineError::code)
};

// The reply both transports send: {"ok":true,"value":…} or {"ok":false,"error":…[,"code":…]}.
std::string replyJson(const CommandResult& result);
// The same, reusing the result's text (no copy when its buffer has room for the wrapping).
std::string replyJson(CommandResult&& result);
// A failure of the transport itself (a refused message, a malformed request).
std::string errorReplyJson(const std::string& error, const std::string& code = {});

using Json = nlohmann::ordered_json;

// Reading optional arguments the table declared (the dispatcher checked their types).
std::optional<std::string> optString(const Json& args, const char* key);
bool optBool(const Json& args, const char* key);
std::vector<std::string> stringList(const Json& list);


class Dispatcher {
 public:
  using Handler = std::function<Json(const Json& args)>;
  // Answers with JSON text built elsewhere (large results made by SQLite), saving a
  // parse and a re-serialisation. The text must be valid JSON.
  using RawHandler = std::function<std::string(const Json& args)>;
  // Reads the arguments from the text they came as, before any parse (a body of
  // megabytes), and answers the reply's JSON text, or nothing when it does not take these
  // arguments so: the call then goes on as any other, parsed, checked and handled. A
  // handler that answers may take the text (a body cut out of it in place is not copied);
  // one that answers nothing must leave it as it was.
  using TextHandler = std::function<std::optional<std::string>(std::string& argsJson)>;
  using Reply = std::function<void(CommandResult)>;
  using EventSink = std::function<void(const std::string& name, const std::string& payloadJson)>;
  using PageEventHandler = std::function<void(const Json& payload)>;

  // definitions: JSON texts in the commands.json format; several files may contribute
  // (host commands, engine commands). workerThreads runs the asynchronous commands.
  explicit Dispatcher(const std::vector<std::string>& definitions, unsigned workerThreads = 2);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Throws std::logic_error when the name is not defined or already has a handler.
  void on(std::string_view command, Handler handler);
  void onRaw(std::string_view command, RawHandler handler);
  // Beside the command's handler, for calls whose arguments arrive as text; the command's
  // lane (when it has one) must then be a plain string in the text, or the call goes the
  // usual way from the start.
  void onText(std::string_view command, TextHandler handler);
  bool takesText(std::string_view command) const;
  // For the transports: the command and the arguments' text of a message such as
  // {"command": NAME, "args": {...}} (with "kind" equal to `kind` when that is given), found
  // without parsing the arguments, when the command takes its arguments as text and the
  // message is that plain; nothing otherwise (the message is then parsed as always).
  std::optional<std::pair<std::string, std::string>> textCall(std::string_view message, std::string_view kind = {}) const;
  bool hasHandler(std::string_view command) const;
  bool isDefined(std::string_view command) const;
  std::vector<std::string> definedCommands() const;

  // Runs a call. Synchronous commands run on the calling thread and reply before
  // invoke returns; asynchronous ones reply from a worker thread. Arguments given as text
  // are parsed on the thread that runs the call.
  void invoke(const std::string& command, std::string argsJson, Reply reply);
  void invoke(const std::string& command, const Json& args, Reply reply);
  // Blocks until the reply, whichever kind of command it is.
  CommandResult call(const std::string& command, const Json& args);

  // Host -> page events. Each sink receives every event (the WebKit view, each
  // browser-mode event stream). Returns an id for removeSink.
  int addSink(EventSink sink);
  void removeSink(int id);
  // Throws std::logic_error for a name no table declares under "hostEvents".
  void emit(const std::string& name, const Json& payload);

  // Page -> host events ("quorel-open-object", ...). Undefined names are refused.
  void onPageEvent(std::string_view name, PageEventHandler handler);
  // Returns an error text, or empty on success.
  std::string receivePageEvent(const std::string& name, const std::string& payloadJson);

  // Exposed for tests: the argument check alone. Empty string = valid.
  std::string validate(const std::string& command, const Json& args) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorel
