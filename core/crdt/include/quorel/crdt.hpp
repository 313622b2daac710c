// Native codec of the Yjs update format (v1) and a document with text types.
// Updates written here are byte-identical to what the reference library writes
// for the same document state.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorel::crdt {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// A malformed, truncated or inconsistent update or state vector.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Document-free operations on encoded updates.
Bytes mergeUpdates(const std::vector<Bytes>& updates);
Bytes diffUpdate(ByteView update, ByteView stateVector);
Bytes encodeStateVectorFromUpdate(ByteView update);
// Throws DecodeError unless the whole update decodes.
void validateUpdate(ByteView update);
// Readable listing of the structs and the delete set of an update.
std::string dumpUpdate(ByteView update);
// Readable listing of a state vector.
std::string dumpStateVector(ByteView stateVector);

class DocImpl;
class Doc;

// A text type living in a Doc; cheap handle, valid while the Doc lives.
class Text {
 public:
  // Offsets and lengths count UTF-16 code units.
  void insert(uint64_t index, std::u16string_view text);
  void insertUtf8(uint64_t index, std::string_view text);
  void remove(uint64_t index, uint64_t length);
  // Changes the text to `value` through the smallest runs of deletes and inserts.
  void replace(std::u16string_view value);
  void replaceUtf8(std::string_view value);
  uint64_t length() const;
  std::u16string toString16() const;
  std::string toString() const;

 private:
  friend class Doc;
  Text(DocImpl* d, uint32_t t) : doc_(d), type_(t) {}
  DocImpl* doc_;
  uint32_t type_;
};

// A random 32-bit client id, as editors pick them. Each Doc instance that edits
// must use its own id: two writers sharing one would create conflicting items.
uint64_t randomClientId();

class Doc {
 public:
  // `gc` drops the content of deleted items, as the reference does by default.
  explicit Doc(uint64_t clientId, bool gc = true);
  ~Doc();
  Doc(const Doc&) = delete;
  Doc& operator=(const Doc&) = delete;

  // May change after applying an update that holds structs under the current id.
  uint64_t clientId() const;
  // Root type by name, created on first use.
  Text getText(const std::string& name);
  // True if a root type of that name exists (created locally or by an update).
  bool hasRoot(const std::string& name) const;

  // Applies an update; parts whose dependencies are missing stay pending until
  // they arrive. A malformed update throws DecodeError and leaves the document as it was.
  void applyUpdate(ByteView update);
  Bytes encodeStateAsUpdate(ByteView stateVector = {}) const;
  Bytes encodeStateVector() const;
  // Groups local edits into one transaction until the returned guard ends.
  class Batch {
   public:
    explicit Batch(Doc& d);
    ~Batch();
   private:
    DocImpl* d_;
  };

 private:
  std::unique_ptr<DocImpl> impl_;
};

// UTF-8 <-> UTF-16 as a browser does it (lone surrogates become U+FFFD in UTF-8).
std::u16string utf8ToUtf16(std::string_view s);
std::string utf16ToUtf8(std::u16string_view s);

// Smallest edit turning `from` into `to`: runs of (position in `from`, deleted count, inserted text).
struct TextEdit {
  uint64_t position;
  uint64_t deleteCount;
  std::u16string insert;
};
std::vector<TextEdit> diffText(std::u16string_view from, std::u16string_view to);

}  // namespace quorel::crdt
