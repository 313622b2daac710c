#pragma once
// The object explorer's reads over one workspace: a window of objects under filters,
// title search, space scope and any column sort; counts; the summary row of the filtered
// set; previews and property rows of a window; object types with their schema decoded.
// docs/explorer.md gives the rules.
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorel::store {
class LocalStore;
class SettingsStore;
}  // namespace quorel::store

namespace quorel::explorer {

using Json = nlohmann::ordered_json;

inline constexpr double kDefaultWindow = 160;

struct Filter {
  std::string key, op, value;
};

// The set of objects a query, count or summary works on.
struct ObjectSet {
  std::string workspaceId;
  std::optional<std::string> type;
  bool includeTemplates = false;
  std::optional<std::string> spaceId;
  std::vector<Filter> filters;
  std::string search;  // trimmed, lower-cased; empty: none

  // From a command's arguments; malformed filter entries are skipped.
  static ObjectSet fromArgs(const Json& args);
};

struct WindowQuery {
  ObjectSet set;
  std::string sortKey = "updated_at";
  bool desc = true;
  double limit = kDefaultWindow;
  std::optional<std::string> cursor;
  bool withTotal = false;

  static WindowQuery fromArgs(const Json& args);
};

class Explorer {
 public:
  // `settings` (optional) names the workspace's task lists for the "task_list_id" column.
  Explorer(std::function<store::LocalStore&()> store, store::SettingsStore* settings);
  ~Explorer();

  // The page as the reply's JSON text: {records, nextCursor, indexServed[, total]}.
  std::string queryJson(const WindowQuery& q);
  // {count, filteredCount}.
  Json count(const ObjectSet& set, bool filtered);
  // [{key, summary, text, value}] for `summaries` (column key -> summary id).
  Json summarize(const ObjectSet& set, const Json& summaries);
  Json previews(const std::vector<std::string>& objectIds);
  Json properties(const std::vector<std::string>& objectIds);
  Json types(const std::string& workspaceId);

  // How often a workspace's table was (re)built: for tests and the benchmark.
  long tableBuilds() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quorel::explorer
