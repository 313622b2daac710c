#pragma once
// The preview of a body for list rows and gallery cards: its first words as plain text
// and its first image.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace quorel::explorer {

inline constexpr std::size_t kPreviewUnits = 280;

struct Preview {
  std::string text;
  std::optional<std::string> image;
};

// Text: the document's text nodes depth-first, a space after each block (paragraph,
// heading, list item, quote, callout, toggle content, table cell), gathered until more
// than 280 UTF-16 units are in hand, white space collapsed, trimmed and cut at 280 units
// (never inside a surrogate pair). Image: the src of the first "image" or "imageUpload".
Preview previewOf(const nlohmann::ordered_json& doc);

}  // namespace quorel::explorer
