#pragma once
// A listing entry as queryObjects gives it, from a stored object record text: the record
// without its local fields and "properties", "content" null and "title" null when missing.
#include <string>
#include <string_view>

namespace quorel::model {

void appendListing(std::string& out, std::string_view recordText);

}  // namespace quorel::model
