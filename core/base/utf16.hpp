#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace quorel {

// Text is UTF-8 inside the engine, but wherever the product counts characters it
// counts UTF-16 code units, as the interface's JavaScript does.

// Number of UTF-16 code units of a UTF-8 text (invalid bytes count as U+FFFD).
std::size_t utf16Length(std::string_view utf8);

// The longest prefix of at most maxUnits code units; never ends inside a surrogate pair
// (a pair that would be split is dropped whole).
std::string utf16Cut(std::string_view utf8, std::size_t maxUnits);

// Orders texts as JavaScript's `<` does on strings: by UTF-16 code units.
int utf16Compare(std::string_view a, std::string_view b);

std::u16string toUtf16(std::string_view utf8);
std::string fromUtf16(std::u16string_view utf16);

// Lower-case as String.prototype.toLowerCase does for ASCII and Latin letters
// (U+00C0..U+024F); other text is kept.
std::string lowerCase(std::string_view utf8);

}  // namespace quorel
