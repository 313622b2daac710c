/*
 * Builds a short plain-text preview and picks an image from a JSON document tree. Two independent
 * depth-first walks read the tree: the text walk stops once it holds more than the limit, while
 * the image walk starts again from the root, so an image far below the cut-off text is still
 * found. The raw text is then collapsed, trimmed and cut in that order.
 */
#include "core/explorer/previews.hpp"

#include <string_view>

#include "core/base/utf16.hpp"
#include "core/explorer/text_order.hpp"

namespace quorel::explorer {

namespace {

using Json = nlohmann::ordered_json;

bool endsWithSpace(std::string_view type) {
  return type == "paragraph" || type == "heading" || type == "listItem" || type == "blockquote" ||
         type == "callout" || type == "toggleContent" || type == "tableCell";
}

// The view points into the node's own string, so the node must outlive it. A missing or non-text
// type gives an empty view, which matches no block type.
std::string_view typeOf(const Json& node) {
  auto it = node.find("type");
  return it != node.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>()) : std::string_view();
}

// Returns false once enough text is gathered.
bool gather(const Json& node, std::string& out, std::size_t& units, int depth) {
  // True here means "skip this node and go on with its siblings"; the depth bound keeps the
  // recursion finite on the stack.
  if (!node.is_object() || depth > 200) return true;
  if (auto t = node.find("text"); t != node.end() && t->is_string()) {
    out += t->get_ref<const std::string&>();
    units += utf16Length(t->get_ref<const std::string&>());
  }
  if (units > kPreviewUnits) return false;
  if (auto c = node.find("content"); c != node.end() && c->is_array())
    for (const auto& child : *c)
      if (!gather(child, out, units, depth + 1)) return false;
  if (endsWithSpace(typeOf(node))) {
    out.push_back(' ');
    ++units;
  }
  return units <= kPreviewUnits;
}

const std::string* firstImage(const Json& node, int depth) {
  if (!node.is_object() || depth > 200) return nullptr;
  const auto type = typeOf(node);
  if (type == "image" || type == "imageUpload") {
    // An image node without a text src does not end the search; its children and later nodes are
    // still tried.
    if (auto a = node.find("attrs"); a != node.end() && a->is_object())
      if (auto src = a->find("src"); src != a->end() && src->is_string()) return &src->get_ref<const std::string&>();
  }
  if (auto c = node.find("content"); c != node.end() && c->is_array())
    for (const auto& child : *c)
      if (const auto* found = firstImage(child, depth + 1)) return found;
  return nullptr;
}

}  // namespace

Preview previewOf(const Json& doc) {
  Preview p;
  std::string raw;
  std::size_t units = 0;
  gather(doc, raw, units, 0);
  // Runs of white space become one space (JavaScript's \s), then trim.
  std::string collapsed;
  collapsed.reserve(raw.size());
  bool inSpace = false;
  for (std::size_t i = 0; i < raw.size();) {
    const std::size_t start = i;
    // One code point: its UTF-8 length from the lead byte.
    const auto b = static_cast<unsigned char>(raw[i]);
    std::size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (i + len > raw.size()) len = raw.size() - i;
    i += len;
    const std::string_view cp(raw.data() + start, len);
    // Trimming a single code point leaves nothing exactly when it is white space.
    if (trimJs(cp).empty()) {
      if (!inSpace) collapsed.push_back(' ');
      inSpace = true;
    } else {
      collapsed.append(cp);
      inSpace = false;
    }
  }
  // Trimming first keeps a leading space from using up one of the units.
  p.text = utf16Cut(trimJs(collapsed), kPreviewUnits);
  if (const auto* src = firstImage(doc, 0)) p.image = *src;
  return p;
}

}  // namespace quorel::explorer
