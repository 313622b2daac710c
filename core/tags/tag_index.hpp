#pragma once
// Tags of a workspace, read in bulk from the property rows: an object's tags are the
// comma-separated parts of its `tags` row, trimmed, empty parts dropped, and for tasks
// also those of the older `labels` row, each counted once per object. Names compare
// exactly ("Alpha" and "alpha" are two tags). Trashed objects carry no tags.
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quorel::store {
class LocalStore;
class ObjectWriteNotes;
}

namespace quorel::tags {

using Json = nlohmann::ordered_json;

// The distinct tags of one row's text, in order of appearance.
std::vector<std::string> splitTags(std::string_view text);

struct TagCount {
  std::string tag;
  long count = 0;
};

// The tags of the workspace last asked for are kept in memory between calls: a write
// observer on the store notes the objects whose record or tag rows changed, and they are
// read again from the store before the next answer, so a write that rolled back leaves
// nothing behind.
class TagIndex {
 public:
  explicit TagIndex(std::function<store::LocalStore&()> store);
  ~TagIndex();

  // Every tag with its object count: count descending, then by name as stored (the
  // interface orders equal counts by locale).
  std::vector<TagCount> tagCounts(const std::string& workspaceId);
  // The objects carrying `tag`: [{id, title, icon, type, created_at, updated_at}], in
  // creation order.
  Json taggedObjects(const std::string& workspaceId, const std::string& tag);

 private:
  struct Kept;
  // Brings the kept tags up to date for `workspaceId` and calls `read` with them, under
  // the index's lock.
  void withKept(const std::string& workspaceId, const std::function<void(const Kept&)>& read);

  std::function<store::LocalStore&()> store_;
  std::mutex mu_;  // one reader at a time
  std::unique_ptr<store::ObjectWriteNotes> notes_;
  std::unique_ptr<Kept> kept_;
};

}  // namespace quorel::tags
