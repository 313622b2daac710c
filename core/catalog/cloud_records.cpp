/*
 * Forwards the catalog's cloud calls to the cloud client and turns its JSON answers into plain C++
 * results. Nothing is stored or retried here, so an error raised by the client reaches the catalog
 * unchanged. The two calls that take a time limit put a RequestDeadline on the calling thread,
 * which the client reads before it sends a request.
 */
#include "core/catalog/cloud_records.hpp"

#include <nlohmann/json.hpp>

#include "core/cloud/client.hpp"

namespace quorel::catalog {

// The client's auth state carries a null user when there is no valid session, so signed out, a
// missing id and an empty id all end as nullopt.
std::optional<std::string> CloudClientRecords::userId() {
  const Json state = client_.authState();
  const auto user = state.find("user");
  if (user == state.end() || !user->is_object()) return std::nullopt;
  const auto id = user->find("id");
  if (id == user->end() || !id->is_string() || id->get<std::string>().empty()) return std::nullopt;
  return id->get<std::string>();
}

std::string CloudClientRecords::baseUrl() { return client_.baseUrl(); }

bool CloudClientRecords::sessionValid() { return client_.authState().value("valid", false); }

std::vector<Json> CloudClientRecords::list(const std::string& collection, const std::string& filter) {
  cloud::ListOptions options;
  options.filter = filter;
  const Json items = client_.list(collection, options);
  return items.is_array() ? std::vector<Json>(items.begin(), items.end()) : std::vector<Json>{};
}

std::vector<Json> CloudClientRecords::listSorted(const std::string& collection, const std::string& filter,
                                                const std::string& sort, long withinMs) {
  // Must stay alive until the call below returns: when the listing needs several pages, they all
  // share this one limit.
  cloud::RequestDeadline deadline(withinMs);
  cloud::ListOptions options;
  options.filter = filter;
  options.sort = sort;
  const Json items = client_.list(collection, options);
  return items.is_array() ? std::vector<Json>(items.begin(), items.end()) : std::vector<Json>{};
}

std::optional<std::string> CloudClientRecords::currentUserRole(const std::string& workspaceId, long withinMs) {
  cloud::RequestDeadline deadline(withinMs);
  const Json role = client_.currentUserRole(workspaceId);
  // The client answers null both for a non-member and for a failed member fetch, so nullopt does
  // not tell the two apart.
  if (role.is_string() && !role.get<std::string>().empty()) return role.get<std::string>();
  return std::nullopt;
}

Json CloudClientRecords::create(const std::string& collection, const Json& body) { return client_.create(collection, body); }

Json CloudClientRecords::update(const std::string& collection, const std::string& id, const Json& body) {
  return client_.update(collection, id, body);
}

void CloudClientRecords::remove(const std::string& collection, const std::string& id) { client_.remove(collection, id); }

}  // namespace quorel::catalog
