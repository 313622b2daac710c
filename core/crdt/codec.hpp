// Internal: lib0 primitives and the v1 struct codec shared by the update
// operations and the document.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorel/crdt.hpp"

namespace quorel::crdt {

// Largest integer the reference reads without loss (2^53 - 1).
inline constexpr uint64_t kMaxSafe = (uint64_t{1} << 53) - 1;

class Decoder {
 public:
  Decoder(const uint8_t* p, size_t n) : p_(p), end_(p + n) {}
  explicit Decoder(ByteView v) : Decoder(v.data(), v.size()) {}
  bool atEnd() const { return p_ >= end_; }
  const uint8_t* pos() const { return p_; }
  size_t remaining() const { return size_t(end_ - p_); }
  uint8_t u8() {
    if (p_ >= end_) fail();
    return *p_++;
  }
  uint64_t varUint() {
    // Most lengths and flags take one byte and clocks two or three: those are read
    // without the loop's checks, which cannot fire below 28 bits.
    if (end_ - p_ >= 4) {
      uint64_t b = p_[0];
      if (b < 0x80) return p_++, b;
      uint64_t num = b & 0x7f;
      b = p_[1];
      num |= (b & 0x7f) << 7;
      if (b < 0x80) return p_ += 2, num;
      b = p_[2];
      num |= (b & 0x7f) << 14;
      if (b < 0x80) return p_ += 3, num;
      b = p_[3];
      num |= (b & 0x7f) << 21;
      if (b < 0x80) return p_ += 4, num;
    }
    uint64_t num = 0;
    int shift = 0;
    while (p_ < end_) {
      uint8_t r = *p_++;
      if (shift < 63) num |= uint64_t(r & 0x7f) << shift;
      else if (r & 0x7f) tooLarge();
      shift += 7;
      if (r < 0x80) {
        if (num > kMaxSafe) tooLarge();
        return num;
      }
      if (shift > 70) tooLarge();
    }
    fail();
  }
  std::string_view bytes(uint64_t n) {
    if (n > remaining()) fail();
    std::string_view v(reinterpret_cast<const char*>(p_), size_t(n));
    p_ += n;
    return v;
  }
  std::string_view varBytes() { return bytes(varUint()); }
  // A varString; throws on invalid UTF-8 as the reference decoder does.
  std::string_view varStringUtf8();
  std::u16string varString16();
  // Skips one lib0 "any" value, validating it; returns its raw encoding.
  std::string_view any();
  [[noreturn]] static void fail();
  [[noreturn]] static void tooLarge();

 private:
  void skipAny(int depth);
  const uint8_t* p_;
  const uint8_t* end_;
};

class Encoder {
 public:
  Bytes buf;
  void u8(uint8_t b) { buf.push_back(b); }
  void varUint(uint64_t n) {
    while (n > 0x7f) {
      buf.push_back(uint8_t(0x80 | (n & 0x7f)));
      n >>= 7;
    }
    buf.push_back(uint8_t(n));
  }
  void raw(std::string_view s) { buf.insert(buf.end(), s.begin(), s.end()); }
  void raw(const Bytes& b) { buf.insert(buf.end(), b.begin(), b.end()); }
  void varString(std::string_view utf8) {
    varUint(utf8.size());
    raw(utf8);
  }
  void varString16(std::u16string_view s);
};

bool validUtf8(std::string_view s);

struct ID {
  uint64_t client = 0;
  uint64_t clock = 0;
  bool operator==(const ID&) const = default;
};

enum ContentKind : uint8_t {
  kDeleted = 1,
  kJSON = 2,
  kBinary = 3,
  kString = 4,
  kEmbed = 5,
  kFormat = 6,
  kType = 7,
  kAny = 8,
  kDoc = 9,
};

// Content of an item. Values the engine does not interpret keep their
// encoded form so they are written back unchanged.
struct Content {
  uint8_t kind = kDeleted;
  uint8_t typeRef = 0;  // kType
  uint64_t len = 0;     // kDeleted
  std::u16string str;   // kString
  std::vector<std::string> parts;  // kJSON: JSON texts; kAny: encoded values
  std::string a;  // kBinary bytes, kEmbed JSON, kFormat key, kType name, kDoc guid
  std::string b;  // kFormat JSON value, kDoc encoded options

  uint64_t length() const {
    switch (kind) {
      case kDeleted: return len;
      case kString: return str.size();
      case kJSON:
      case kAny: return parts.size();
      default: return 1;
    }
  }
  bool countable() const { return kind != kDeleted && kind != kFormat; }
  bool splittable() const { return kind == kDeleted || kind == kString || kind == kJSON || kind == kAny; }
  // Keeps [0, offset) and returns the rest, as the reference splits contents.
  Content splice(uint64_t offset);
  bool mergeWith(Content& right);
  void write(Encoder& e, uint64_t offset) const;
};

void readContent(Decoder& d, uint8_t info, Content& c);

enum StructKind : uint8_t { kGC = 0, kSkip = 10, kItem = 1 };

// A struct as read from an update, before integration.
struct RStruct {
  uint8_t kind = kGC;
  bool hasOrigin = false, hasRightOrigin = false;
  uint8_t parentKind = 0;  // 0 none, 1 root name, 2 parent id
  bool hasParentSub = false;
  ID id;
  uint64_t length = 0;
  ID origin, rightOrigin, parentId;
  // Views into the update's bytes: a struct never outlives the update it was read from.
  std::string_view parentKey;
  std::string_view parentSub;
  Content content;

  void write(Encoder& e, uint64_t offset) const;
};

struct ClientStructs {
  uint64_t client = 0;
  std::vector<RStruct> structs;
};

// Reads every struct of an update; the decoder is left at the delete set.
std::vector<ClientStructs> readStructs(Decoder& d);
// Reads the struct at the decoder's position, the `clock`th of `client`'s.
void readStruct(Decoder& d, uint64_t client, uint64_t clock, RStruct& s);

// One client's section of an update, left in the update's bytes so that a
// document integrates each struct as it reads it instead of holding them all.
struct ClientSection {
  uint64_t client = 0;
  uint64_t count = 0;
  uint64_t clock = 0;  // of the first struct
  const uint8_t* begin = nullptr;
};
// Checks every struct as readStructs would read it, and that an item refers to
// its own client only backwards, keeping nothing; the decoder is left at the delete set.
std::vector<ClientSection> scanStructs(Decoder& d);

// Delete set: client -> ranges, in the order they were read or added.
struct DeleteRange {
  uint64_t clock, len;
};
struct DeleteSet {
  std::vector<std::pair<uint64_t, std::vector<DeleteRange>>> clients;
  std::vector<DeleteRange>& get(uint64_t client);
  const std::vector<DeleteRange>* find(uint64_t client) const;
  void add(uint64_t client, uint64_t clock, uint64_t len) { get(client).push_back({clock, len}); }
  bool empty() const { return clients.empty(); }
  void sortAndMerge();
};
DeleteSet readDeleteSet(Decoder& d);
void writeDeleteSet(Encoder& e, const DeleteSet& ds);
DeleteSet mergeDeleteSets(const std::vector<DeleteSet>& dss);

std::map<uint64_t, uint64_t> decodeStateVector(ByteView sv);
Bytes encodeStateVectorMap(const std::map<uint64_t, uint64_t>& sv);

// Renders an encoded lib0 "any" value as JSON-like text (for dumps).
std::string anyToText(std::string_view encoded);

}  // namespace quorel::crdt
