#pragma once
// Text rules of the explorer: its lower case, its order of cell values (numbers inside
// texts compare as numbers, case and accents do not count), and numbers read and printed
// as the interface's JavaScript reads and prints them.
#include <optional>
#include <string>
#include <string_view>

namespace quorel::explorer {

// toLowerCase for ASCII, Latin (with Latin Extended Additional), Greek and Cyrillic.
std::string lowerText(std::string_view utf8);

// A byte string whose order (plain byte comparison) is the explorer order of texts:
// runs of ASCII digits compare as numbers and before any other character; other
// characters compare folded (lower case, accents and other combining marks removed,
// ß as "ss", æ as "ae", ø as "o"), then by code point.
std::string orderKey(std::string_view utf8);

// The explorer order of two texts: by orderKey, then by UTF-16 code units of the texts
// themselves, so that only equal texts compare equal. Negative, 0 or positive.
int compareText(std::string_view a, std::string_view b);

// The white space of JavaScript's trim and \s.
bool isJsSpace(char32_t c);
std::string_view trimJs(std::string_view utf8);

// Number(text) of JavaScript for the trimmed text, when finite (decimal with optional
// sign, fraction and exponent; 0x, 0o and 0b integers; white space alone reads as 0).
std::optional<double> jsNumber(std::string_view text);

// Number.prototype.toFixed(2).
std::string jsFixed2(double value);

}  // namespace quorel::explorer
