#pragma once
// The change feed of a collection: polls (incremental by the service's `updated`, and
// full), and for workspace data a server-sent push-hint stream shared by every
// subscription of one (base URL, workspace, token). The feed never raises: polls swallow
// errors and streams reconnect.
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace quorel::cloud {

using Json = nlohmann::ordered_json;
class CloudClient;

struct FeedOptions {
  std::string filter;
  int batch = 500;
  std::optional<std::int64_t> pollIntervalMs;
  std::optional<std::int64_t> fullPollIntervalMs;
  bool incrementalPoll = false;
  bool skipInitialSnapshot = false;
};

class ChangeFeed {
 public:
  using Callback = std::function<void(const std::string& action, const Json& record)>;

  explicit ChangeFeed(CloudClient& client);
  ~ChangeFeed();

  // Answers the subscription id; callbacks run on the feed's threads.
  std::string subscribe(const std::string& collection, const FeedOptions& options, Callback callback);
  void unsubscribe(const std::string& id);
  // The token may have changed: streams follow it.
  void sessionChanged();
  // Tests cut the push hints to see polling alone.
  void setPushHints(bool enabled);
  // How many streams are open (connected or reconnecting).
  size_t streamCount() const;
  // Asks a subscription for a poll now (full or incremental) and waits until one ran.
  void pollNow(const std::string& id, bool full);

  struct Subscription;
  struct Stream;

 private:
  void run(std::shared_ptr<Subscription> s);
  void poll(Subscription& s, bool full);
  void attach(const std::shared_ptr<Subscription>& s);
  void detach(Subscription& s, std::vector<std::shared_ptr<Stream>>& toStop);
  void streamLoop(std::shared_ptr<Stream> stream);
  void onPush(const std::shared_ptr<Stream>& stream, const Json& event);
  static void stopStreams(std::vector<std::shared_ptr<Stream>>& streams);

  CloudClient& client_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Subscription>> subs_;
  std::map<std::string, std::shared_ptr<Stream>> streams_;
  bool pushHints_ = true;
  int nextId_ = 1;
};

}  // namespace quorel::cloud
