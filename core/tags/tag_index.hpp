#pragma once
// Tags of a workspace, read in bulk from the property rows: an object's tags are the
// comma-separated parts of its `tags` row, trimmed, empty parts dropped, and for tasks
// also those of the older `labels` row, each counted once per object. Names compare
// exactly ("Alpha" and "alpha" are two tags). Trashed objects carry no tags.
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quorel::store {
class LocalStore;
}

namespace quorel::tags {

using Json = nlohmann::ordered_json;

// The distinct tags of one row's text, in order of appearance.
std::vector<std::string> splitTags(std::string_view text);

struct TagCount {
  std::string tag;
  long count = 0;
};

class TagIndex {
 public:
  explicit TagIndex(std::function<store::LocalStore&()> store) : store_(std::move(store)) {}

  // Every tag with its object count: count descending, then by name as stored (the
  // interface orders equal counts by locale).
  std::vector<TagCount> tagCounts(const std::string& workspaceId);
  // The objects carrying `tag`: [{id, title, icon, type, created_at, updated_at}], in
  // creation order.
  Json taggedObjects(const std::string& workspaceId, const std::string& tag);

 private:
  // Calls `take(objectId, tags)` once per object that has any tag.
  void forEachTagged(const std::string& workspaceId,
                     const std::function<void(std::string_view, const std::vector<std::string>&)>& take);

  std::function<store::LocalStore&()> store_;
};

}  // namespace quorel::tags
