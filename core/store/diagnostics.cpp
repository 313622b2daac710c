/*
 * Turns runtime events and timings into JSON entries, each added to one of two bounded lists that
 * are stored as text in the settings. An entry goes through append, which brings the in-memory
 * ring up to date with the stored text, drops the oldest entries and hands the new text to a
 * deferred write; then it is emitted on the bus. One mutex guards the rings, also against the
 * thread that loads them at construction. Exceptions end inside the recording methods.
 */
#include "core/store/diagnostics.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "core/base/clock.hpp"
#include "core/base/events.hpp"
#include "core/base/utf16.hpp"
#include "core/store/settings_store.hpp"
#include "core/base/json.hpp"
#include "quorel/names/store.hpp"

namespace quorel::store {

namespace {
bool iequals(std::string_view a, std::string_view b) {
  // Equal sizes are checked first, so the loop can index both texts by the same i. The cast
  // matters because tolower is undefined for negative char values.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}
}  // namespace

std::string Diagnostics::redactUrl(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos || scheme == 0) {
    if (utf16Length(url) <= 240) return url;
    return utf16Cut(url, 240) + "\xE2\x80\xA6";
  }
  const auto q = url.find('?');
  if (q == std::string::npos) return url;
  const auto hash = url.find('#', q);
  std::string query = url.substr(q + 1, hash == std::string::npos ? std::string::npos : hash - q - 1);
  std::string out = url.substr(0, q + 1);
  size_t start = 0;
  bool first = true;
  // The comparison includes the end, so that an empty last part is kept: "a=1&" gives "a=1" and
  // "", and the final ampersand survives.
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    std::string part = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    const auto eq = part.find('=');
    // Without an equals sign eq is npos and the whole part is the name, so a bare "token" is
    // replaced too.
    const std::string name = part.substr(0, eq);
    for (const char* secret : {"token", "X-Amz-Credential", "X-Amz-Signature", "X-Amz-Security-Token"})
      if (iequals(name, secret)) part = name + "=%5Bredacted%5D";
    if (!first) out.push_back('&');
    out += part;
    first = false;
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  if (hash != std::string::npos) out += url.substr(hash);
  return out;
}

double Diagnostics::budgetMs(const std::string& metric) {
  static const std::pair<const char*, double> budgets[] = {
      {"workspaceCatalogCachedRead", 50},        {"workspaceCatalogBlockingFetch", 1200},
      {"workspaceHydrationCacheSnapshot", 150},  {"workspaceHydrationLocal", 400},
      {"workspaceHydrationCloudBootstrap", 4000}, {"workspaceMembersCachedRead", 60},
      {"objectTypesCachedRead", 60},             {"taskListCachedRead", 80},
      {"commentsCachedRead", 120},               {"contentLocalWrite", 40}};
  for (const auto& [name, ms] : budgets)
    if (metric == name) return ms;
  return -1;
}

Diagnostics::Diagnostics(SettingsStore& settings, EventBus& bus, Clock& clock)
    : settings_(settings), bus_(bus), clock_(clock) {
  // Holds mu_ until both rings are loaded, so an append that comes meanwhile waits instead of
  // parsing the same text a second time.
  readAhead_ = std::jthread([this] {
    try {
      std::lock_guard lock(mu_);
      for (const char* key : {names::kSettingDiagnosticsRuntimeV1, names::kSettingDebugOfflinePerformance}) ring(key);
    } catch (...) {
      // The first append reads it again.
    }
  });
}

Diagnostics::Ring& Diagnostics::ring(const std::string& key) {
  Ring& ring = rings_[key];
  const auto stored = settings_.get(key);
  // The stored text itself is the cache check: while it equals ring.text nothing is parsed. Text
  // that is not a JSON array leaves no entries but is still remembered, so it is parsed once and
  // the next append replaces it with a fresh list.
  if (!stored || *stored != ring.text) {
    ring.text = stored.value_or(std::string());
    ring.entries.clear();
    if (stored) {
      auto parsed = parseJsonOrDiscarded(*stored);
      if (parsed.is_array())
        for (const auto& e : parsed) ring.entries.push_back(e.dump());
    }
  }
  return ring;
}

void Diagnostics::append(const std::string& key, const nlohmann::ordered_json& entry, std::size_t keep) {
  std::lock_guard lock(mu_);
  Ring& ring = this->ring(key);
  ring.entries.push_back(entry.dump());
  while (ring.entries.size() > keep) ring.entries.pop_front();
  // The same text as the list rendered whole: entries joined by commas, no spaces.
  std::size_t size = 2;
  // Counts a comma for each entry, one more than needed: entries of 10 and 20 bytes reserve 34 for
  // a text of 33.
  for (const auto& e : ring.entries) size += e.size() + 1;
  ring.text.clear();
  ring.text.reserve(size);
  ring.text.push_back('[');
  for (std::size_t i = 0; i < ring.entries.size(); ++i) {
    if (i) ring.text.push_back(',');
    ring.text += ring.entries[i];
  }
  ring.text.push_back(']');
  settings_.setDeferred(key, ring.text);
}

void Diagnostics::record(const std::string& severity, const std::string& area, const std::string& event,
                         const nlohmann::ordered_json& details) {
  try {
    nlohmann::ordered_json e = {{"ts", clock_.nowIso()}, {"severity", severity}, {"area", area}, {"event", event},
                        {"online", true},        {"userAgent", "QuorelDocs desktop"}, {"url", redactUrl(pageUrl)}};
    // Merged last, so a detail with the same key wins: {"online": false} replaces the default
    // true.
    if (details.is_object())
      for (auto it = details.begin(); it != details.end(); ++it) e[it.key()] = it.value();
    append(names::kSettingDiagnosticsRuntimeV1, e, 500);
    // append has released mu_ by now, so a listener that records an entry itself does not
    // deadlock.
    bus_.emit(names::kRuntimeDiagnostic, e);
    std::fprintf(stderr, "[QuorelDiagnostics] %s\n", e.dump().c_str());
  } catch (...) {
  }
}

void Diagnostics::recordPerformance(const std::string& metric, const std::string& source, const std::string& status,
                                    double elapsedMs, const std::string& workspaceId, std::int64_t itemCount) {
  try {
    nlohmann::ordered_json e = {{"at", clock_.nowIso()}, {"metric", metric},       {"source", source},
                        {"status", status},      {"elapsedMs", elapsedMs}, {"workspaceId", workspaceId},
                        {"itemCount", itemCount}};
    const double budget = budgetMs(metric);
    // The limit itself counts as within: taskListCachedRead at 80 ms gives true, at 81 ms false.
    // For another status or a metric without a budget the key is left out.
    if (status == "ok" && budget >= 0) e["withinBudget"] = elapsedMs <= budget;
    append(names::kSettingDebugOfflinePerformance, e, 120);
    bus_.emit(names::kOfflinePerformanceDebug, e);
  } catch (...) {
  }
}

}  // namespace quorel::store
