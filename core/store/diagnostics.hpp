#pragma once
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace quorel {
class Clock;
class EventBus;
}  // namespace quorel

namespace quorel::store {

class SettingsStore;

// The runtime diagnostics log ("quorel:diagnostics:runtime:v1", last 500) and the
// offline-performance ring ("quorel:debug:offlinePerformance", last 120). Recording
// never throws: diagnostics must not fail the work they describe. The rings are kept in
// memory and written deferred (see SettingsStore::setDeferred): an append on a hot path
// (every body save) costs no parse, no whole-list rendering and no commit of its own.
class Diagnostics {
 public:
  // The rings are read on a thread of their own meanwhile: the first entry of a process
  // would otherwise parse the whole stored list inside the work it describes.
  Diagnostics(SettingsStore& settings, EventBus& bus, Clock& clock);

  void record(const std::string& severity, const std::string& area, const std::string& event,
              const nlohmann::ordered_json& details);
  // status "ok" gets withinBudget against the metric's budget.
  void recordPerformance(const std::string& metric, const std::string& source, const std::string& status,
                         double elapsedMs, const std::string& workspaceId, std::int64_t itemCount);

  static std::string redactUrl(const std::string& url);
  // Budget in ms for a metric, or -1 when the metric has none.
  static double budgetMs(const std::string& metric);

  std::string pageUrl = "quorel://app/";

 private:
  void append(const std::string& key, const nlohmann::ordered_json& entry, std::size_t keep);
  // A ring as last written: its text, and each entry's text in order. Read again when
  // the stored text is another (written or removed through the settings meanwhile).
  struct Ring {
    std::string text;
    std::deque<std::string> entries;
  };
  // With mu_ held: the ring of the key as stored now.
  Ring& ring(const std::string& key);
  std::map<std::string, Ring> rings_;
  SettingsStore& settings_;
  EventBus& bus_;
  Clock& clock_;
  std::mutex mu_;
  std::jthread readAhead_;  // last: joined first
};

}  // namespace quorel::store
