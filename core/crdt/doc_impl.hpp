// Internal: the document store. A port of the reference's struct store,
// integration and transaction cleanup, with items in one arena addressed by
// index so the hot paths stay in contiguous memory.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "codec.hpp"

namespace quorel::crdt {

inline constexpr uint32_t NIL = UINT32_MAX;

struct Item {
  ID id;
  uint64_t length = 0;
  ID origin, rightOrigin;
  uint32_t left = NIL, right = NIL;
  uint32_t parent = NIL;     // type index
  uint32_t parentSub = NIL;  // key index
  uint32_t type = NIL;       // for type content: the type it holds
  bool isGC = false;
  bool hasOrigin = false, hasRightOrigin = false;
  bool deleted = false;
  bool countable = false;
  uint8_t ckind = kDeleted;
  std::u16string str;             // string content
  std::unique_ptr<Content> ext;   // other contents except "deleted"

  ID lastId() const { return {id.client, id.clock + length - 1}; }
  bool visible() const { return !deleted && countable; }
};

// One client's structs in clock order, with their start clocks kept in a
// parallel array so that lookups by clock stay within contiguous memory.
class StructList {
 public:
  size_t size() const { return idx_.size(); }
  bool empty() const { return idx_.empty(); }
  uint32_t operator[](size_t i) const { return idx_[i]; }
  uint32_t back() const { return idx_.back(); }
  const std::vector<uint64_t>& clocks() const { return clocks_; }
  void push(uint32_t idx, uint64_t clock) {
    idx_.push_back(idx);
    clocks_.push_back(clock);
  }
  void insertAt(size_t pos, uint32_t idx, uint64_t clock) {
    idx_.insert(idx_.begin() + pos, idx);
    clocks_.insert(clocks_.begin() + pos, clock);
  }
  void eraseRange(size_t from, size_t to) {
    idx_.erase(idx_.begin() + from, idx_.begin() + to);
    clocks_.erase(clocks_.begin() + from, clocks_.begin() + to);
  }
  void reserve(size_t n) {
    idx_.reserve(n);
    clocks_.reserve(n);
  }

 private:
  std::vector<uint32_t> idx_;
  std::vector<uint64_t> clocks_;
};

struct YType {
  uint32_t start = NIL;
  std::map<uint32_t, uint32_t> map;  // key index -> current (rightmost) item
  uint32_t item = NIL;               // NIL for a root type
  uint64_t length = 0;
  std::string name;                  // root types only
  uint8_t typeRef = 255;             // nested types: the type reference; roots: 255 until used as text
  bool hasFormatting = false;        // a format item was integrated since it became a text
  uint64_t changedIn = 0;            // serial of the last transaction that listed it as changed
  // Position cache for index lookups: `cursor` has `cursorIndex` visible units before it.
  uint32_t cursor = NIL;
  uint64_t cursorIndex = 0;
};

struct Txn {
  std::unordered_map<uint64_t, uint64_t> beforeState;
  DeleteSet ds;
  std::vector<uint32_t> mergeStructs;
  std::vector<uint32_t> changed;  // types changed by a remote transaction, in first-change order
  bool local = true;
  uint64_t serial = 0;
  void reset() {
    beforeState.clear();
    ds.clients.clear();
    mergeStructs.clear();
    changed.clear();
  }
  uint64_t before(uint64_t client) const {
    auto it = beforeState.find(client);
    return it == beforeState.end() ? 0 : it->second;
  }
};

struct Pending {
  std::map<uint64_t, uint64_t> missing;
  Bytes update;
};

class DocImpl {
 public:
  DocImpl(uint64_t client, bool gc) : clientId(client), gcEnabled(gc) {}

  uint64_t clientId;
  bool gcEnabled;
  std::vector<Item> items;
  std::vector<uint32_t> freeItems, releasedItems;
  std::unordered_map<uint64_t, StructList> clients;
  std::vector<YType> types;
  std::unordered_map<std::string, uint32_t> roots;
  std::vector<std::string> keys;
  std::unordered_map<std::string, uint32_t> keyIndex;
  std::optional<Pending> pendingStructs;
  std::optional<Bytes> pendingDs;
  std::unique_ptr<Txn> txn;
  std::unique_ptr<Txn> spareTxn;  // reused so that small edits do not allocate
  int batchDepth = 0;
  uint64_t txnSerial = 0;

  // scratch sets for conflict resolution
  std::unordered_set<uint32_t> conflicting, beforeOrigin;

  // The client last looked up: updates and edits mostly touch one client in a row.
  // Entries are never erased and the map's nodes do not move, so the pointer stays valid.
  mutable uint64_t cachedClient = 0;
  mutable StructList* cachedList = nullptr;
  StructList* structsOf(uint64_t client) const {
    if (cachedList && cachedClient == client) return cachedList;
    auto it = clients.find(client);
    if (it == clients.end()) return nullptr;
    cachedClient = client;
    cachedList = const_cast<StructList*>(&it->second);
    return cachedList;
  }

  // A client the document must already hold; otherwise the store is inconsistent.
  StructList& knownStructs(uint64_t client) const;

  uint32_t root(const std::string& name);
  uint32_t key(const std::string& k);
  uint32_t newItem();
  uint64_t getState(uint64_t client) const;
  size_t findIndex(const StructList& structs, uint64_t clock) const;
  // The same, searching outwards from `hint`; `hint` is left at the answer.
  size_t findIndex(const StructList& structs, uint64_t clock, size_t& hint) const;
  // Where the last lookups of each kind landed (any client's list: a hint is only tried).
  size_t leftHint = 0, rightHint = 0, dsHint = 0;
  uint32_t getItem(const ID& id) const;
  uint32_t getItemCleanStart(Txn& t, const ID& id);
  uint32_t getItemCleanEnd(Txn& t, const ID& id);
  uint32_t splitItem(Txn& t, uint32_t left, uint64_t diff);
  void addStruct(uint32_t idx);
  void integrate(Txn& t, uint32_t idx, uint64_t offset);
  void deleteItem(Txn& t, uint32_t idx);
  void gcItem(uint32_t idx, bool parentGCd);
  bool mergeWith(uint32_t left, uint32_t right);
  size_t tryToMergeWithLefts(StructList& structs, size_t pos);
  void writeItem(Encoder& e, uint32_t idx, uint64_t offset) const;

  Txn& begin(bool local);
  void end();
  void cleanup(Txn& t);
  void addChanged(Txn& t, uint32_t type);
  size_t findIndexCleanStart(Txn& t, StructList& structs, uint64_t clock);
  template <class F>
  void iterateStructs(Txn& t, StructList& structs, uint64_t clockStart, uint64_t len, F&& f);
  void cleanupFormatting(Txn& t, Txn& t2);
  void cleanupContextlessFormattingGap(Txn& t2, uint32_t item);
  void cleanupTextFormatting(Txn& t2, uint32_t type);
  bool isText(uint32_t type) const { return types[type].typeRef == 2 || types[type].typeRef == 6; }

  void applyUpdateIn(Txn& t, ByteView update);
  // `cs` points into the update, which ends at `end`.
  void applyParsed(Txn& t, const std::vector<ClientSection>& cs, const DeleteSet& ds, const uint8_t* end);
  // With `tail`, *tail is left where the last client section ends.
  std::optional<Pending> integrateStructs(Txn& t, const std::vector<ClientSection>& cs, const uint8_t* end,
                                          const uint8_t** tail = nullptr);
  std::optional<Bytes> applyDeleteSet(Txn& t, const DeleteSet& ds);
  Bytes encodeState(ByteView sv) const;
  std::map<uint64_t, uint64_t> stateVector() const;

  // text
  struct Pos {
    uint32_t left, right;
    uint64_t index;
  };
  Pos findPosition(Txn& t, uint32_t type, uint64_t index);
  void insertText(uint32_t type, uint64_t index, std::u16string_view text);
  void removeText(uint32_t type, uint64_t index, uint64_t length);
  std::u16string textOf(uint32_t type) const;
};

}  // namespace quorel::crdt
