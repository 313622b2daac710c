#pragma once
// Fans committed record changes out to open event streams, each filtered to the workspaces
// its user belongs to and the collections it asked for. Matching runs on the writer's
// thread; the bytes go to the HTTP server's event thread.
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/json.hpp"

namespace quorel::cloud {

class HttpServer;

struct ChangeEvent {
  std::string collection;
  std::string action;  // create, update, delete
  std::string workspaceId;
  std::string recordId;
  std::string objectId;   // for document-state and presence streams
  std::string updatedAt;  // the record's `updated`
  std::string recordJson; // the record as answered ("" for none)
  std::string userId;     // membership changes: whose
};

struct Subscription {
  enum class Kind { Collections, Document } kind = Kind::Collections;
  std::string userId;
  std::set<std::string> workspaces;   // empty: none
  std::set<std::string> collections;  // empty: every collection
  std::string objectId;               // Document streams
};

class ChangeHub {
 public:
  explicit ChangeHub(HttpServer* server) : server_(server) {}
  void attach(HttpServer* server) { server_ = server; }
  void add(std::uint64_t streamId, Subscription sub);
  void remove(std::uint64_t streamId);
  void publish(const std::vector<ChangeEvent>& events);
  std::size_t size() const;

  static std::string collectionChangeEvent(const ChangeEvent& e);

 private:
  HttpServer* server_;
  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, Subscription> subs_;
};

}  // namespace quorel::cloud
