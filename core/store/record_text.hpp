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

// Memory for long texts a writer keeps between saves: blocks of 1 MiB and more are mapped
// in huge pages, since a fresh process's first save of a long page faulted megabytes in
// 4 KiB at a time (tens of microseconds a fault on a virtualised machine).
void* allocateLong(std::size_t bytes);
void releaseLong(void* p, std::size_t bytes);
template <typename T>
struct LongTextAllocator {
  using value_type = T;
  LongTextAllocator() = default;
  template <typename U>
  LongTextAllocator(const LongTextAllocator<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(allocateLong(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) { releaseLong(p, n * sizeof(T)); }
  bool operator==(const LongTextAllocator&) const { return true; }
};
using LongText = std::basic_string<char, std::char_traits<char>, LongTextAllocator<char>>;

// The escape of the last long string a writer wrote (64 KiB and more; without its quotes),
// kept for the next record that holds it: one save of a long page puts its body into the
// body record, into the queue entry's payload (with a few fields around it) and into a
// history version.
struct EscapedText {
  LongText source;
  LongText escaped;
};

// `without`: a top-level member left out (an auto-increment key, which lives in its column).
std::string recordText(const nlohmann::ordered_json& record, std::string_view without = {});
// The same into `out` (replacing what it held): a buffer kept for the next record is
// written over in place, where a fresh one of megabytes costs a page fault every 4 KiB.
// With `kept`, a long string holding the text kept there reuses its escape, and a long
// string that does not is kept there for the next.
void writeRecordText(std::string& out, const nlohmann::ordered_json& record, std::string_view without = {},
                     EscapedText* kept = nullptr);
// The same into a buffer in huge pages, for a writer that keeps one.
void writeRecordText(LongText& out, const nlohmann::ordered_json& record, std::string_view without = {},
                     EscapedText* kept = nullptr);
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
// The length in bytes of a row's record text, read from the row's header alone; -1 when
// there is no such row.
std::int64_t recordTextBytes(Db& db, const char* table, std::int64_t rowid);

}  // namespace quorel::store
