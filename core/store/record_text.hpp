#pragma once
// The text a record is stored as: byte for byte what `dump(-1, ' ', false, replace)` of
// the JSON library writes (listings hand stored texts to the interface as they are), with
// strings escaped in runs instead of a character at a time. A long page's body is a
// string of megabytes inside its record, inside its queue entry and inside each history
// version, and escaping it character by character cost more than SQLite writing it.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorel::store {

// `without`: a top-level member left out (an auto-increment key, which lives in its column).
std::string recordText(const nlohmann::ordered_json& record, std::string_view without = {});
// The same into `out` (replacing what it held): a buffer kept for the next record is
// written over in place, where a fresh one of megabytes costs a page fault every 4 KiB.
void writeRecordText(std::string& out, const nlohmann::ordered_json& record, std::string_view without = {});
void appendRecordText(std::string& out, const nlohmann::ordered_json& value);

// Appends `text` quoted and escaped as a record's string. Answers false, appending
// nothing, when the text is not well-formed UTF-8: the library's own replacement of such
// bytes is used for it instead.
bool appendQuotedUtf8(std::string& out, std::string_view text);

// The value of a JSON string from its text with the quotes (a record's field as it is
// written), decoded without a parse of the record around it; nothing for what is not one.
std::optional<std::string> quotedStringValue(std::string_view quoted);

class Db;
// The first `maxBytes` bytes of a row's record text (its `data` column), read without the
// rest: a long page's record runs over hundreds of pages, and a few fields at its start
// are all some writers need. Empty when there is no such row.
std::string recordTextPrefix(Db& db, const char* table, std::int64_t rowid, std::size_t maxBytes);

}  // namespace quorel::store
