#pragma once
// Which objects were written since a reader last looked: their records, or property rows
// whose key the reader cares about. Readers that keep a workspace's data in memory (the
// task list, the tags) read those objects again from the store before answering, so a
// write that rolled back leaves nothing behind.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>

namespace quorel::store {

class LocalStore;

class ObjectWriteNotes {
 public:
  explicit ObjectWriteNotes(std::function<bool(const std::string& key)> wantedPropertyKey);
  ~ObjectWriteNotes();

  struct Taken {
    std::unordered_set<std::string> objects;
    bool everything = false;  // a store was cleared, a workspace deleted, or another store opened
  };
  // Follows `store` (installing its observer when it is not the store followed so far) and
  // hands over what was noted since the last call; everything when another process
  // committed to the store since. Call with the store's connection held,
  // so that no writer is between its first write and its commit.
  Taken take(LocalStore& store);
  // After a half-done read: the next take owes everything.
  void owe();

 private:
  struct Shared;
  std::function<bool(const std::string&)> wanted_;
  std::shared_ptr<Shared> shared_;
  std::uint64_t serial_ = 0;
  std::int64_t dataVersion_ = -1;  // of the store's connection, when last taken
};

}  // namespace quorel::store
