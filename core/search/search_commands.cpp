#include "core/search/search_commands.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "core/bridge/dispatcher.hpp"
#include "core/search/search_index.hpp"

namespace quorel::search {

namespace {

// A newer query on the same channel abandons the one still running: typing in the
// palette sends one query per pause, and only the last one's answer is shown.
class Channels {
 public:
  std::shared_ptr<std::atomic<std::uint64_t>> counter(const std::string& channel) {
    std::lock_guard lock(mu_);
    auto& c = counters_[channel];
    if (!c) c = std::make_shared<std::atomic<std::uint64_t>>(0);
    return c;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<std::atomic<std::uint64_t>>> counters_;
};

std::size_t limitArg(const Json& a, const char* key, std::size_t fallback) {
  auto it = a.find(key);
  if (it == a.end() || !it->is_number()) return fallback;
  const double v = it->get<double>();
  return v <= 0 ? 0 : v > 200 ? 200 : static_cast<std::size_t>(v);
}

}  // namespace

void registerSearchCommands(Dispatcher& d, const SearchServices& s) {
  auto channels = std::make_shared<Channels>();
  d.on("searchObjects", [s, channels](const Json& a) {
    auto channel = a.find("channel");
    auto counter = channels->counter(channel != a.end() && channel->is_string() ? channel->get<std::string>() : "");
    const std::uint64_t mine = ++*counter;
    SearchOptions options;
    options.titleLimit = limitArg(a, "titleLimit", 8);
    options.contentLimit = limitArg(a, "contentLimit", 5);
    options.cancelled = [counter, mine] { return counter->load() != mine; };
    return s.index().search(a["workspaceId"], a["query"], options);
  });
}

}  // namespace quorel::search
