/*
 * Lets catalog code work against the CloudCatalogApi interface while the calls end in a real
 * CloudClient.
 */
#pragma once
// The catalog's view of the cloud client: the signed-in user and the records API.
#include "core/catalog/catalog.hpp"

namespace quorel::cloud {
// A forward declaration is enough for the reference member; the source file includes the full
// client header.
class CloudClient;
}

namespace quorel::catalog {

class CloudClientRecords final : public CloudCatalogApi {
 public:
  explicit CloudClientRecords(cloud::CloudClient& client) : client_(client) {}
  std::optional<std::string> userId() override;
  bool sessionValid() override;
  std::vector<Json> list(const std::string& collection, const std::string& filter) override;
  Json create(const std::string& collection, const Json& body) override;
  Json update(const std::string& collection, const std::string& id, const Json& body) override;
  void remove(const std::string& collection, const std::string& id) override;
  std::string baseUrl() override;
  std::vector<Json> listSorted(const std::string& collection, const std::string& filter, const std::string& sort,
                               long withinMs) override;
  std::optional<std::string> currentUserRole(const std::string& workspaceId, long withinMs) override;

 private:
  // Borrowed, not owned: the client has to outlive this object, since calls go through the
  // reference.
  cloud::CloudClient& client_;
};

}  // namespace quorel::catalog
