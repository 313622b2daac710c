/*
 * Keeps a replicated document in one growing array of items addressed by index, and turns local
 * text edits and encoded updates from peers into changes on it. An item is listed by clock in its
 * client's StructList and, unless collected, also linked left and right within its parent type.
 * Edits run in a transaction: begin opens it, integrate and deleteItem change the document and
 * record what happened, and the outermost end runs cleanup, which drops deleted content and joins
 * split neighbours. Structs and deletions whose dependencies have not arrived wait in
 * pendingStructs and pendingDs. Growing the array moves the items, so indices are kept across
 * calls and references taken again.
 */
#include <algorithm>
#include <random>
#include <stdexcept>

#include "doc_impl.hpp"

namespace quorel::crdt {

namespace {
// Two absent IDs are equal whatever a and b hold, and an absent one never equals a present one.
bool sameOpt(bool ha, const ID& a, bool hb, const ID& b) { return ha == hb && (!ha || a == b); }

// Raised when a lookup asks for a clock the store does not hold, or when a new struct would break
// the unbroken run of a client's clocks.
[[noreturn]] void corrupt() { throw std::logic_error("crdt: struct store is inconsistent"); }
}  // namespace

// Finds or creates the root type of that name. The returned index is its lasting handle, since
// types are appended and not removed here.
uint32_t DocImpl::root(const std::string& name) {
  auto it = roots.find(name);
  if (it != roots.end()) return it->second;
  uint32_t t = uint32_t(types.size());
  types.emplace_back();
  types.back().name = name;
  roots.emplace(name, t);
  return t;
}

// Interns a map key, so items carry a small index in parentSub and compare keys as integers;
// `keys` gives the string back for encoding.
uint32_t DocImpl::key(const std::string& k) {
  auto it = keyIndex.find(k);
  if (it != keyIndex.end()) return it->second;
  uint32_t i = uint32_t(keys.size());
  keys.push_back(k);
  keyIndex.emplace(k, i);
  return i;
}

// May grow `items`, which invalidates references and pointers to items taken earlier. Callers
// therefore call it first, or look the item up again by index afterwards.
uint32_t DocImpl::newItem() {
  if (!freeItems.empty()) {
    uint32_t i = freeItems.back();
    freeItems.pop_back();
    items[i] = Item{};
    return i;
  }
  // Index NIL stands for "no item", so the array must stop growing before an index could reach it.
  if (items.size() >= NIL - 1) throw DecodeError("document too large");
  items.emplace_back();
  return uint32_t(items.size() - 1);
}

// The next clock expected from the client, which is also the number a state vector carries: a last
// struct at clock 10 with length 5 gives 15. An unknown client gives 0.
uint64_t DocImpl::getState(uint64_t client) const {
  const StructList* s = structsOf(client);
  if (!s || s->empty()) return 0;
  const Item& last = items[s->back()];
  return last.id.clock + last.length;
}

// Gives the same answer as the plain search, and leaves out-of-range clocks to it, so they still
// end in corrupt(). A stale hint costs time but not correctness, because it is checked against the
// current size before use.
size_t DocImpl::findIndex(const StructList& structs, uint64_t clock, size_t& hint) const {
  // Lookups of one kind land near each other (a right origin next to the last one,
  // delete ranges in clock order, up or down): search outwards from where the last one
  // landed, in steps that double, so a near answer costs a few reads and a far one
  // about twice a plain search's.
  const auto& clocks = structs.clocks();
  const size_t n = clocks.size();
  const size_t h = hint;
  if (h + 1 >= n) return hint = findIndex(structs, clock);  // the last struct has its own quick test there
  size_t lo, hi;  // the answer is the last struct in [lo, hi) starting at or before `clock`
  if (clocks[h] <= clock) {
    if (clock < clocks[h + 1]) return h;
    lo = h + 1;
    // With the hint at 10 and the answer at 14, lo goes from 11 to 12 to 14; then clocks[18] is
    // too large, and [14, 18) is left to search.
    for (size_t step = 1;; step *= 2) {
      if (n - lo <= step) return hint = findIndex(structs, clock);
      if (clocks[lo + step] > clock) {
        hi = lo + step;
        break;
      }
      lo += step;
    }
  } else {
    hi = h;
    for (size_t step = 1;; step *= 2) {
      if (hi <= step) return hint = findIndex(structs, clock);
      if (clocks[hi - step] <= clock) {
        lo = hi - step;
        break;
      }
      hi -= step;
    }
  }
  const uint64_t* base = clocks.data() + lo;
  // base[0] <= clock holds on every round, so the answer stays within the len entries from base.
  // Five entries shrink to 3, then 2, then 1.
  for (size_t len = hi - lo; len > 1;) {
    size_t half = len / 2;
    base = base[half] <= clock ? base + half : base;
    len -= half;
  }
  return hint = size_t(base - clocks.data());
}

// Returns the position of the struct that covers `clock`. A clock before the first struct or past
// the end of the last one means the caller asked for something not yet integrated, and throws.
size_t DocImpl::findIndex(const StructList& structs, uint64_t clock) const {
  const auto& clocks = structs.clocks();
  if (clocks.empty() || clock < clocks[0]) corrupt();
  // The last struct is tested by itself because its end is not in `clocks`: the search below would
  // accept a clock past the end without noticing.
  const Item& last = items[structs.back()];
  if (clock >= last.id.clock) {
    if (clock < last.id.clock + last.length) return clocks.size() - 1;
    corrupt();
  }
  // Structs are contiguous: the one holding `clock` is the last starting at or
  // before it. Branch-free search; lookups are random and mispredictions dominate.
  const uint64_t* base = clocks.data();
  size_t n = clocks.size();
  while (n > 1) {
    size_t half = n / 2;
    base = base[half] <= clock ? base + half : base;
    n -= half;
  }
  return size_t(base - clocks.data());
}

StructList& DocImpl::knownStructs(uint64_t client) const {
  StructList* s = structsOf(client);
  if (!s) corrupt();
  return *s;
}

// The item returned covers the id but may begin before it; nothing is split. Use the clean
// variants below where an exact edge is needed.
uint32_t DocImpl::getItem(const ID& id) const {
  const StructList& s = knownStructs(id.client);
  return s[findIndex(s, id.clock)];
}

// Cuts an item after `diff` units, with 0 < diff < length, and returns the right part. "hello" at
// clock 10 cut at 2 leaves "he" at 10 and "llo" at 12, whose origin is clock 11. The right part is
// linked into the sequence here, but the caller must insert it into the StructList.
uint32_t DocImpl::splitItem(Txn& t, uint32_t leftIdx, uint64_t diff) {
  // Taken before the two references below, since it may move the whole array.
  uint32_t r = newItem();
  Item& right = items[r];
  Item& left = items[leftIdx];
  right.id = {left.id.client, left.id.clock + diff};
  right.length = left.length - diff;
  right.left = leftIdx;
  right.hasOrigin = true;
  right.origin = {left.id.client, left.id.clock + diff - 1};
  right.right = left.right;
  right.hasRightOrigin = left.hasRightOrigin;
  right.rightOrigin = left.rightOrigin;
  right.parent = left.parent;
  right.parentSub = left.parentSub;
  right.ckind = left.ckind;
  right.countable = left.countable;
  right.deleted = left.deleted;
  if (left.ckind == kString) {
    right.str = left.str.substr(diff);
    left.str.resize(diff);
    // The cut falls inside a surrogate pair. Neither half means anything alone, so both become
    // U+FFFD, which keeps the lengths and clocks unchanged.
    if (left.str[diff - 1] >= 0xd800 && left.str[diff - 1] <= 0xdbff) {
      left.str[diff - 1] = 0xfffd;
      right.str[0] = 0xfffd;
    }
  } else if (left.ext) {
    right.ext = std::make_unique<Content>(left.ext->splice(diff));
  }
  left.right = r;
  if (right.right != NIL) items[right.right].left = r;
  // Lets cleanup try to join the parts again once the transaction is over, so a split made for a
  // lookup need not last.
  t.mergeStructs.push_back(r);
  left.length = diff;
  return r;
}

// Returns the item that starts exactly at `id`, splitting the one that covers it if necessary. A
// GC struct is not split, so in that case the result may start earlier.
uint32_t DocImpl::getItemCleanStart(Txn& t, const ID& id) {
  auto& structs = knownStructs(id.client);
  // Right origins and left origins keep separate hints, because lookups of one kind tend to follow
  // each other while the two kinds may be far apart.
  size_t index = findIndex(structs, id.clock, rightHint);
  uint32_t s = structs[index];
  if (items[s].id.clock < id.clock && !items[s].isGC) {
    uint32_t r = splitItem(t, s, id.clock - items[s].id.clock);
    structs.insertAt(index + 1, r, id.clock);
    return r;
  }
  return s;
}

// Counterpart of getItemCleanStart: the item returned ends exactly at `id`, unless it is a GC
// struct. For an item at clock 10 with length 5 and id clock 12, the cut is after 3 units and the
// right part starts at 13.
uint32_t DocImpl::getItemCleanEnd(Txn& t, const ID& id) {
  auto& structs = knownStructs(id.client);
  size_t index = findIndex(structs, id.clock, leftHint);
  uint32_t s = structs[index];
  // Not to be read after splitItem, which may move the items; the lines after the split use `id`
  // and `s` instead.
  const Item& it = items[s];
  if (id.clock != it.id.clock + it.length - 1 && !it.isGC) {
    uint32_t r = splitItem(t, s, id.clock - it.id.clock + 1);
    structs.insertAt(index + 1, r, id.clock + 1);
  }
  return s;
}

// Appends to the client's list and insists that the new struct starts where the last one ends.
// getState and findIndex depend on this run without gaps or overlaps.
void DocImpl::addStruct(uint32_t idx) {
  const Item& it = items[idx];
  StructList* found = structsOf(it.id.client);
  auto& structs = found ? *found : clients[it.id.client];
  if (!structs.empty()) {
    const Item& last = items[structs.back()];
    if (last.id.clock + last.length != it.id.clock) corrupt();
  }
  structs.push(idx, it.id.clock);
}

// Puts a prepared item into its parent's sequence or map key, settles its order among concurrent
// inserts, and adds it to the store. The caller has set left and right from the origins; `offset`
// is how many of its first units the store already holds.
void DocImpl::integrate(Txn& t, uint32_t idx, uint64_t offset) {
  // An item at clock 10 with length 5 arriving when the state is 12 has offset 2: it becomes clock
  // 12, length 3, with clock 11 as its origin.
  if (offset > 0) {
    items[idx].id.clock += offset;
    ID prev{items[idx].id.client, items[idx].id.clock - 1};
    uint32_t l = getItemCleanEnd(t, prev);
    Item& it = items[idx];
    it.left = l;
    it.hasOrigin = true;
    it.origin = items[l].lastId();
    if (it.ckind == kString) {
      std::u16string rest = it.str.substr(offset);
      // The trim cut a surrogate pair, so the remaining half becomes U+FFFD, as in splitItem.
      if (it.str[offset - 1] >= 0xd800 && it.str[offset - 1] <= 0xdbff) rest[0] = 0xfffd;
      it.str = std::move(rest);
    } else if (it.ext) {
      *it.ext = it.ext->splice(offset);
    }
    it.length -= offset;
  }
  Item* it = &items[idx];
  // Without a parent there is no sequence to join. The struct is still stored, as GC, so that the
  // client's clocks stay unbroken and later structs can follow.
  if (it->parent == NIL) {
    it->isGC = true;
    it->deleted = true;
    it->str.clear();
    it->ext.reset();
    it->left = it->right = NIL;
    addStruct(idx);
    return;
  }
  YType& type = types[it->parent];
  // The scan is needed when something may already stand between left and right. If left and right
  // are direct neighbours, or right is the first item and there is no left, the place is already
  // known.
  if ((it->left == NIL && (it->right == NIL || items[it->right].left != NIL)) ||
      (it->left != NIL && items[it->left].right != it->right)) {
    uint32_t left = it->left;
    uint32_t o;
    if (left != NIL) {
      o = items[left].right;
    } else if (it->parentSub != NIL) {
      // The map holds the rightmost item of a key, so the scan first walks back to the leftmost
      // one.
      auto m = type.map.find(it->parentSub);
      o = m == type.map.end() ? NIL : m->second;
      while (o != NIL && items[o].left != NIL) o = items[o].left;
    } else {
      o = type.start;
    }
    conflicting.clear();
    beforeOrigin.clear();
    // Walks the items between the two origins, moving `left` forward past those that must come
    // before ours. beforeOrigin gathers all items seen, conflicting those seen since `left` last
    // moved.
    while (o != NIL && o != it->right) {
      const Item& oi = items[o];
      beforeOrigin.insert(o);
      conflicting.insert(o);
      if (sameOpt(it->hasOrigin, it->origin, oi.hasOrigin, oi.origin)) {
        // Among items with the same origin, the smaller client id comes first. If clients 3 and 7
        // both insert after one item, 3's text stands left of 7's, in whichever order the two
        // arrive.
        if (oi.id.client < it->id.client) {
          left = o;
          conflicting.clear();
        } else if (sameOpt(it->hasRightOrigin, it->rightOrigin, oi.hasRightOrigin, oi.rightOrigin)) {
          // Same origin, same right origin and a client id not below ours: our item goes before
          // this one, and nothing further right can change that.
          break;
        }
      } else if (oi.hasOrigin && beforeOrigin.count(getItem(oi.origin))) {
        // This item hangs on one scanned earlier. If that one already lies before our place, this
        // one does too; if it is still undecided, so is this.
        if (!conflicting.count(getItem(oi.origin))) {
          left = o;
          conflicting.clear();
        }
      } else {
        // Its origin lies outside the scanned stretch, so it belongs to another group of inserts,
        // which ours must not cross.
        break;
      }
      o = oi.right;
    }
    it->left = left;
  }
  if (it->left != NIL) {
    it->right = items[it->left].right;
    items[it->left].right = idx;
  } else {
    // No left neighbour: the item becomes the first of the sequence or of its map key, and what
    // was first moves to its right.
    uint32_t r;
    if (it->parentSub != NIL) {
      auto m = type.map.find(it->parentSub);
      r = m == type.map.end() ? NIL : m->second;
      while (r != NIL && items[r].left != NIL) r = items[r].left;
    } else {
      r = type.start;
      type.start = idx;
    }
    it->right = r;
  }
  if (it->right != NIL) {
    // An item with nothing to its right under a map key is that key's current value. It takes over
    // the map entry, and the value it replaces is deleted.
    items[it->right].left = idx;
  } else if (it->parentSub != NIL) {
    type.map[it->parentSub] = idx;
    if (it->left != NIL) deleteItem(t, it->left);
    it = &items[idx];
  }
  // The type's length counts undeleted, countable sequence content; map entries do not add to it.
  // deleteItem subtracts under the same conditions.
  if (it->parentSub == NIL && it->countable && !it->deleted) type.length += it->length;
  addStruct(idx);
  if (it->ckind == kDeleted) {
    // Content that arrives already deleted is recorded in the transaction's delete set, so that
    // cleanup handles its range like any other deletion.
    t.ds.add(it->id.client, it->id.clock, it->length);
    it->deleted = true;
  } else if (it->ckind == kType) {
    uint32_t nt = uint32_t(types.size());
    uint8_t ref = it->ext->typeRef;
    // May move the types array, so `type` from above must not be used after this; the parent is
    // looked up again below.
    types.emplace_back();
    types.back().item = idx;
    types.back().typeRef = ref;
    items[idx].type = nt;
  } else if (it->ckind == kFormat) {
    types[it->parent].hasFormatting = true;
  }
  it = &items[idx];
  addChanged(t, it->parent);
  const YType& pt = types[it->parent];
  // Deletes at once what can no longer be seen: an item placed in a deleted parent, or a map value
  // with a newer one to its right. This comes after the item is stored and its child type exists,
  // because deleteItem needs both.
  if ((pt.item != NIL && items[pt.item].deleted) || (it->parentSub != NIL && it->right != NIL)) deleteItem(t, idx);
}

// Marks an item and, for a type, all that is inside it as deleted, and records the ranges.
// Deleting twice does nothing, so lengths are subtracted once. Content and links stay in place
// until gcItem, so callers can keep walking to the right.
void DocImpl::deleteItem(Txn& t, uint32_t first) {
  {
    // Text and other plain contents have no children: no work list to allocate.
    Item& it = items[first];
    if (it.deleted || it.isGC) return;
    if (it.ckind != kType || it.type == NIL) {
      if (it.countable && it.parentSub == NIL) types[it.parent].length -= it.length;
      it.deleted = true;
      t.ds.add(it.id.client, it.id.clock, it.length);
      addChanged(t, it.parent);
      return;
    }
  }
  // Iterative so that deeply nested types cannot exhaust the stack.
  std::vector<uint32_t> work{first};
  while (!work.empty()) {
    uint32_t idx = work.back();
    work.pop_back();
    Item& it = items[idx];
    if (it.deleted || it.isGC) continue;
    if (it.countable && it.parentSub == NIL) types[it.parent].length -= it.length;
    it.deleted = true;
    t.ds.add(it.id.client, it.id.clock, it.length);
    addChanged(t, it.parent);
    if (it.ckind == kType && it.type != NIL) {
      const YType& ty = types[it.type];
      std::vector<uint32_t> children;
      for (uint32_t c = ty.start; c != NIL; c = items[c].right) children.push_back(c);
      // The current value of each key is enough, as integrate deletes the older ones when they are
      // replaced.
      for (auto& [k, v] : ty.map) children.push_back(v);
      // Pushed in reverse, so that the children are popped in their own order.
      for (auto c = children.rbegin(); c != children.rend(); ++c) {
        const Item& ci = items[*c];
        if (!ci.deleted) work.push_back(*c);
        else if (ci.id.clock < t.before(ci.id.client)) t.mergeStructs.push_back(*c);
      }
    }
  }
}

// Frees the content of a deleted item. With its parent alive, the item stays in the sequence as a
// kDeleted tombstone, because others may be placed relative to it; under a collected parent it
// becomes a bare GC struct that keeps little more than its id and length.
void DocImpl::gcItem(uint32_t first, bool firstParentGCd) {
  {
    Item& it = items[first];
    if (it.isGC) return;
    if (it.ckind != kType || it.type == NIL) {  // no children: no work list to allocate
      // Swapping with an empty string releases the buffer, whereas clear() may keep the capacity.
      std::u16string().swap(it.str);
      it.ext.reset();
      if (firstParentGCd) {
        it.isGC = true;
        it.deleted = true;
      } else {
        it.ckind = kDeleted;
      }
      return;
    }
  }
  std::vector<std::pair<uint32_t, bool>> work{{first, firstParentGCd}};
  while (!work.empty()) {
    auto [idx, parentGCd] = work.back();
    work.pop_back();
    Item& it = items[idx];
    if (it.isGC) continue;
    if (it.ckind == kType && it.type != NIL) {
      YType& ty = types[it.type];
      // The children are gathered before ty.start is cleared, as that is the way to reach them.
      for (uint32_t c = ty.start; c != NIL; c = items[c].right) work.push_back({c, true});
      ty.start = NIL;
      // Map entries point at the newest value; older ones are reached through left.
      for (auto& [k, v] : ty.map)
        for (uint32_t c = v; c != NIL; c = items[c].left) work.push_back({c, true});
      ty.map.clear();
      ty.cursor = NIL;
    }
    Item& cur = items[idx];
    cur.str.clear();
    cur.str.shrink_to_fit();
    cur.ext.reset();
    if (parentGCd) {
      cur.isGC = true;
      cur.deleted = true;
    } else {
      cur.ckind = kDeleted;
    }
  }
}

// Joins r onto l if the two could have come from one splitItem: adjacent in clock and sequence, r
// originating at l's last unit, with equal right origin, state and kind. On true the caller must
// remove r from the StructList and release it; on false nothing has changed.
bool DocImpl::mergeWith(uint32_t l, uint32_t r) {
  Item& a = items[l];
  Item& b = items[r];
  if (a.isGC != b.isGC) return false;
  // GC structs have no links or content to compare. Callers pass neighbours from one StructList,
  // so the clocks already follow on.
  if (a.isGC) {
    a.length += b.length;
    return true;
  }
  if (!(b.hasOrigin && b.origin == a.lastId() && a.right == r &&
        sameOpt(a.hasRightOrigin, a.rightOrigin, b.hasRightOrigin, b.rightOrigin) && a.id.client == b.id.client &&
        a.id.clock + a.length == b.id.clock && a.deleted == b.deleted && a.ckind == b.ckind))
    return false;
  switch (a.ckind) {
    case kDeleted: break;
    case kString: a.str += b.str; break;
    case kJSON:
    case kAny: a.ext->mergeWith(*b.ext); break;
    default: return false;
  }
  YType& ty = types[a.parent];
  // The cursor must not stay on an item about to be released. cursorIndex counts the visible units
  // before the cursor's item, so moving from index 7 to a left part of length 2 gives 5. This has
  // to come before a.length grows.
  if (ty.cursor == r) {
    ty.cursor = l;
    if (a.visible()) ty.cursorIndex -= a.length;
  }
  a.right = b.right;
  if (a.right != NIL) items[a.right].left = l;
  a.length += b.length;
  return true;
}

// Joins the struct at pos into its left neighbours for as long as they fit, and returns how many
// were absorbed; structs after pos move down by that number. With pos 5 and two merges, positions
// 4 and 5 are erased in one step.
size_t DocImpl::tryToMergeWithLefts(StructList& structs, size_t pos) {
  size_t i = pos;
  for (; i > 0; --i) {
    uint32_t right = structs[i], left = structs[i - 1];
    const Item& L = items[left];
    const Item& R = items[right];
    if (L.deleted == R.deleted && L.isGC == R.isGC && mergeWith(left, right)) {
      const Item& R2 = items[right];
      if (!R2.isGC && R2.parentSub != NIL) {
        auto& m = types[R2.parent].map;
        auto it = m.find(R2.parentSub);
        // A map entry pointing at the absorbed item must follow to the one that remains.
        if (it != m.end() && it->second == right) it->second = left;
      }
      // Not reusable yet: mergeStructs may still name this index, and cleanup reads its id from
      // there.
      releasedItems.push_back(right);
      continue;
    }
    break;
  }
  size_t merged = pos - i;
  if (merged) structs.eraseRange(pos + 1 - merged, pos + 1);
  return merged;
}

// Returns the open transaction if there is one, in which case `local` has no effect. The clocks
// saved in beforeState are how cleanup later tells new structs from old.
Txn& DocImpl::begin(bool local) {
  if (!txn) {
    if (spareTxn) {
      txn = std::move(spareTxn);
      txn->reset();
    } else {
      txn = std::make_unique<Txn>();
    }
    txn->local = local;
    // A new serial for each transaction lets addChanged mark a type as listed without clearing the
    // marks afterwards.
    txn->serial = ++txnSerial;
    for (auto& [c, s] : clients)
      if (!s.empty()) txn->beforeState[c] = getState(c);
  }
  return *txn;
}

// Does nothing while a batch is open, so edits inside one can call it freely; the call made after
// the last batch closes does the work.
void DocImpl::end() {
  if (!txn || batchDepth > 0) return;
  // Moved out first, so that no transaction counts as open while cleanup runs, even if it throws.
  std::unique_ptr<Txn> t = std::move(txn);
  cleanup(*t);
  spareTxn = std::move(t);
}

// Lists a type once per transaction as changed. Types created within this transaction, or whose
// owning item is deleted, are left out.
void DocImpl::addChanged(Txn& t, uint32_t type) {
  if (t.local) return;  // only remote changes lead to formatting cleanups
  const YType& ty = types[type];
  if (ty.item != NIL) {
    const Item& owner = items[ty.item];
    if (!(owner.id.clock < t.before(owner.id.client) && !owner.deleted)) return;
  }
  if (types[type].changedIn != t.serial) {
    types[type].changedIn = t.serial;
    t.changed.push_back(type);
  }
}

// Works like getItemCleanStart but returns a position in the list, for callers that go on from
// there.
size_t DocImpl::findIndexCleanStart(Txn& t, StructList& structs, uint64_t clock) {
  size_t index = findIndex(structs, clock);
  uint32_t s = structs[index];
  if (items[s].id.clock < clock && !items[s].isGC) {
    uint32_t r = splitItem(t, s, clock - items[s].id.clock);
    structs.insertAt(index + 1, r, clock);
    return index + 1;
  }
  return index;
}

// Calls f with each struct in the clock range, splitting at both edges so that f sees nothing
// outside it. GC structs are the exception: they are passed whole even if they reach over an edge.
template <class F>
void DocImpl::iterateStructs(Txn& t, StructList& structs, uint64_t clockStart, uint64_t len, F&& f) {
  if (len == 0) return;
  uint64_t clockEnd = clockStart + len;
  size_t index = findIndexCleanStart(t, structs, clockStart);
  do {
    uint32_t s = structs[index++];
    // The part beyond clockEnd is inserted right after s, where the loop condition then stops.
    if (clockEnd < items[s].id.clock + items[s].length) findIndexCleanStart(t, structs, clockEnd);
    f(s);
  } while (index < structs.size() && items[structs[index]].id.clock < clockEnd);
}

namespace {
// Attribute values compare as the reference compares parsed JSON: primitives
// by value, objects and arrays only when they are the same item's value.
struct AttrValue {
  // Index of the format item that set the value.
  uint32_t item;
  // Points into that item's Content, which is held through a unique_ptr and so does not move when
  // `items` grows. Collection could free it, so cleanup collects after formatting is done.
  const std::string* json;
};
// A missing attribute and an explicit null count as the same. "true" equals "true" from any item,
// but two equal objects from different items differ.
bool sameValue(const AttrValue* a, const AttrValue* b) {
  bool aNull = !a || *a->json == "null", bNull = !b || *b->json == "null";
  if (aNull || bNull) return aNull && bNull;
  char c = (*a->json)[0];
  if (c == '{' || c == '[') return a->item == b->item;
  return *a->json == *b->json;
}
using Attrs = std::map<std::string, AttrValue>;
const AttrValue* getAttr(const Attrs& m, const std::string& k) {
  auto it = m.find(k);
  return it == m.end() ? nullptr : &it->second;
}
// A null mark ends the attribute, so the key is removed instead of being stored.
void updateAttrs(Attrs& m, const Content& c, uint32_t item) {
  if (c.b == "null") m.erase(c.a);
  else m[c.a] = AttrValue{item, &c.b};
}
}  // namespace

// Handles one run of invisible items: goes to its right end, then walks back left and deletes each
// format mark whose key was already seen. The rightmost mark of a key wins, and with no visible
// content in between, the earlier ones have no effect.
void DocImpl::cleanupContextlessFormattingGap(Txn& t2, uint32_t item) {
  while (item != NIL && items[item].right != NIL && !items[items[item].right].visible()) item = items[item].right;
  std::vector<std::string> seen;
  while (item != NIL && !items[item].visible()) {
    const Item& it = items[item];
    if (!it.deleted && it.ckind == kFormat) {
      const std::string& k = it.ext->a;
      if (std::find(seen.begin(), seen.end(), k) != seen.end()) deleteItem(t2, item);
      else seen.push_back(k);
    }
    item = items[item].left;
  }
}

// Walks the sequence once. currAttrs follows the marks read so far, startAttrs is their state at
// the last undeleted item that was not a mark, and `gap` uses both to find marks that change
// nothing.
void DocImpl::cleanupTextFormatting(Txn& t2, uint32_t type) {
  // Deletes marks in the run of invisible items beginning at `start`: those replaced by a later
  // mark of the same key in that run, and those that set the value startAttrs already has.
  auto gap = [&](uint32_t start, uint32_t curr, const Attrs& startAttrs, Attrs& currAttrs) {
    uint32_t end = start;
    std::map<std::string, uint32_t> endFormats;
    while (end != NIL && !items[end].visible()) {
      // A later mark overwrites an earlier one, so the last mark per key is what remains.
      if (!items[end].deleted && items[end].ckind == kFormat) endFormats[items[end].ext->a] = end;
      end = items[end].right;
    }
    bool reachedCurr = false;
    while (start != end) {
      if (curr == start) reachedCurr = true;
      if (!items[start].deleted && items[start].ckind == kFormat) {
        const Content& c = *items[start].ext;
        const AttrValue value{start, &c.b};
        const AttrValue* startValue = getAttr(startAttrs, c.a);
        auto ef = endFormats.find(c.a);
        if (ef == endFormats.end() || ef->second != start || sameValue(startValue, &value)) {
          deleteItem(t2, start);
          // The walk has already counted this mark in currAttrs. If the current value came from
          // it, the value from before the run is put back.
          if (!reachedCurr && sameValue(getAttr(currAttrs, c.a), &value) && !sameValue(startValue, &value)) {
            if (!startValue || *startValue->json == "null") currAttrs.erase(c.a);
            else currAttrs[c.a] = *startValue;
          }
        }
        if (!reachedCurr && !items[start].deleted) updateAttrs(currAttrs, c, start);
      }
      start = items[start].right;
    }
  };
  uint32_t start = types[type].start;
  Attrs startAttrs, currAttrs;
  for (uint32_t end = types[type].start; end != NIL; end = items[end].right) {
    if (items[end].deleted) continue;
    if (items[end].ckind == kFormat) {
      updateAttrs(currAttrs, *items[end].ext, end);
    } else {
      gap(start, end, startAttrs, currAttrs);
      startAttrs = currAttrs;
      start = end;
    }
  }
}

// Decides how much to examine. A type that gained or lost a format mark gets the full walk; where
// other content was deleted, the run around it is enough. Splits are noted in `t`, while the
// deletions go to `t2`, so t.ds does not change while it is being walked.
void DocImpl::cleanupFormatting(Txn& t, Txn& t2) {
  std::vector<uint32_t> full;
  auto addFull = [&](uint32_t ty) {
    if (std::find(full.begin(), full.end(), ty) == full.end()) full.push_back(ty);
  };
  for (auto& [client, structs] : clients) {
    if (structs.empty()) continue;
    uint64_t clock = t.before(client), after = getState(client);
    if (clock == after) continue;
    // The reference passes the end clock as the length here; it walks to the end either way.
    iterateStructs(t, structs, clock, after, [&](uint32_t s) {
      const Item& it = items[s];
      if (!it.deleted && !it.isGC && it.ckind == kFormat) addFull(it.parent);
    });
  }
  for (auto& [client, dels] : t.ds.clients) {
    auto found = clients.find(client);
    if (found == clients.end() || found->second.empty()) continue;
    auto& structs = found->second;
    uint64_t clockState = getState(client);
    for (const auto& del : dels) {
      // Ranges were sorted by cleanup, so once one starts past what the store holds, the rest do
      // too.
      if (del.clock >= clockState) break;
      iterateStructs(t, structs, del.clock, del.len, [&](uint32_t s) {
        const Item& it = items[s];
        if (it.isGC) return;
        uint32_t parent = it.parent;
        if (!types[parent].hasFormatting || std::find(full.begin(), full.end(), parent) != full.end()) return;
        if (it.ckind == kFormat) addFull(parent);
        else cleanupContextlessFormattingGap(t2, s);
      });
    }
  }
  // Run after the scans, once per type, however many marks were touched in it.
  for (uint32_t ty : full) cleanupTextFormatting(t2, ty);
}

// Finishes a transaction in a fixed order: formatting first, while content still exists; then
// collection, which makes neighbours alike; then merging; and release of absorbed slots last, once
// no list refers to them.
void DocImpl::cleanup(Txn& t) {
  DeleteSet& ds = t.ds;
  ds.sortAndMerge();
  std::unique_ptr<Txn> t2;
  if (!t.local) {
    bool need = false;
    for (uint32_t ty : t.changed) {
      const YType& y = types[ty];
      if ((y.item == NIL || !items[y.item].deleted) && isText(ty) && y.hasFormatting) need = true;
    }
    if (need) {
      // Remote edits may leave duplicate formatting marks; the reference removes
      // them in a follow-up local transaction, and so must we to write the same bytes.
      t2 = std::make_unique<Txn>();
      t2->serial = ++txnSerial;
      for (auto& [c, s] : clients)
        if (!s.empty()) t2->beforeState[c] = getState(c);
      cleanupFormatting(t, *t2);
    }
  }
  if (gcEnabled) {
    for (auto& [client, dels] : ds.clients) {
      auto& structs = clients[client];
      for (size_t di = dels.size(); di-- > 0;) {
        uint64_t endClock = dels[di].clock + dels[di].len;
        for (size_t si = findIndex(structs, dels[di].clock, dsHint); si < structs.size(); ++si) {
          const Item& s = items[structs[si]];
          if (s.id.clock >= endClock) break;
          // Passing false keeps the item itself as a tombstone in its parent; what is inside it
          // becomes GC structs.
          if (!s.isGC && s.deleted) gcItem(structs[si], false);
        }
      }
    }
  }
  for (auto& [client, dels] : ds.clients) {
    auto& structs = clients[client];
    for (size_t di = dels.size(); di-- > 0;) {
      const auto& d = dels[di];
      // Starts one struct past the range, if there is one, so that what follows the deleted range
      // can join it too.
      auto most = int64_t(std::min(structs.size() - 1, 1 + findIndex(structs, d.clock + d.len - 1, dsHint)));
      // Steps left by one plus the number absorbed, as the merge has removed that many positions.
      for (int64_t si = most; si > 0 && items[structs[size_t(si)]].id.clock >= d.clock;)
        si -= 1 + int64_t(tryToMergeWithLefts(structs, size_t(si)));
    }
  }
  for (auto& [client, structs] : clients) {
    if (structs.empty()) continue;
    uint64_t beforeClock = t.before(client);
    if (beforeClock == getState(client)) continue;
    // The struct holding the first new clock, but at least 1, because position 0 has no left
    // neighbour.
    size_t first = std::max<size_t>(findIndex(structs, beforeClock), 1);
    for (size_t i = structs.size() - 1; i >= first;) {
      size_t m = tryToMergeWithLefts(structs, i);
      // Tested before subtracting, because i is unsigned and would wrap below zero.
      if (i < first + 1 + m) break;
      i -= 1 + m;
    }
  }
  for (size_t k = t.mergeStructs.size(); k-- > 0;) {
    // The item may have been absorbed already, but its slot still holds the id until it is
    // released below. Looking up by clock finds whichever struct covers it now.
    ID id = items[t.mergeStructs[k]].id;
    auto& structs = clients[id.client];
    size_t pos = findIndex(structs, id.clock);
    // Starts from the right neighbour. More than one merge means the struct at pos was itself
    // joined to its left, so nothing is left to try.
    if (pos + 1 < structs.size() && tryToMergeWithLefts(structs, pos + 1) > 1) continue;
    if (pos > 0) tryToMergeWithLefts(structs, pos);
  }
  for (uint32_t r : releasedItems) {
    items[r].str = std::u16string();
    items[r].ext.reset();
    // From here newItem may hand the slot out again.
    freeItems.push_back(r);
  }
  releasedItems.clear();
  if (!t.local && getState(clientId) != t.before(clientId)) {
    // Someone else wrote structs under our client id; continuing with it would
    // create two different items with one id. Pick a new id, as the reference does.
    uint64_t fresh;
    do fresh = randomClientId();
    while (clients.count(fresh));
    clientId = fresh;
  }
  // Comes last, since it uses the same releasedItems list, which was emptied above. It collects
  // and merges what the formatting cleanup deleted.
  if (t2) cleanup(*t2);
}

// ---- encoding ----

void DocImpl::writeItem(Encoder& e, uint32_t idx, uint64_t offset) const {
  const Item& it = items[idx];
  if (it.isGC) {
    e.u8(0);
    e.varUint(it.length - offset);
    return;
  }
  bool o = offset > 0 || it.hasOrigin;
  // The low five bits hold the content kind; the flags say whether an origin, a right origin and a
  // map key are present.
  uint8_t info = uint8_t((it.ckind & 0x1f) | (o ? 0x80 : 0) | (it.hasRightOrigin ? 0x40 : 0) | (it.parentSub != NIL ? 0x20 : 0));
  e.u8(info);
  if (o) {
    // When the first units are skipped, the origin becomes the unit just before the rest: an item
    // at clock 10 with offset 3 is written with origin clock 12.
    ID org = offset > 0 ? ID{it.id.client, it.id.clock + offset - 1} : it.origin;
    e.varUint(org.client);
    e.varUint(org.clock);
  }
  if (it.hasRightOrigin) {
    e.varUint(it.rightOrigin.client);
    e.varUint(it.rightOrigin.clock);
  }
  // The parent is written only when both origins are absent. Otherwise the reader takes parent and
  // key from the neighbour it finds through an origin.
  if (!o && !it.hasRightOrigin) {
    const YType& p = types[it.parent];
    if (p.item == NIL) {
      e.varUint(1);
      e.varString(p.name);
    } else {
      e.varUint(0);
      e.varUint(items[p.item].id.client);
      e.varUint(items[p.item].id.clock);
    }
    if (it.parentSub != NIL) e.varString(keys[it.parentSub]);
  }
  switch (it.ckind) {
    case kDeleted: e.varUint(it.length - offset); break;
    case kString:
      e.varString16(offset == 0 ? std::u16string_view(it.str) : std::u16string_view(it.str).substr(offset));
      break;
    default: it.ext->write(e, offset);
  }
}

std::map<uint64_t, uint64_t> DocImpl::stateVector() const {
  std::map<uint64_t, uint64_t> sv;
  for (auto& [c, s] : clients)
    if (!s.empty()) sv[c] = getState(c);
  return sv;
}

// Writes what a peer with the given state vector lacks: one section per client it is behind on,
// then the deletions, then anything still pending here. Sections go from the highest client id
// down, the order `sm` keeps.
Bytes DocImpl::encodeState(ByteView svBytes) const {
  // No state vector means "from the beginning", like the encoded empty vector.
  auto target = svBytes.empty() ? std::map<uint64_t, uint64_t>{} : decodeStateVector(svBytes);
  std::map<uint64_t, uint64_t, std::greater<>> sm;
  for (auto& [client, clock] : target)
    if (getState(client) > clock) sm[client] = clock;
  for (auto& [client, s] : clients)
    if (!s.empty() && !target.count(client)) sm[client] = 0;
  Encoder e;
  e.varUint(sm.size());
  for (auto& [client, clock0] : sm) {
    const auto& structs = clients.at(client);
    // Keeps the lookup from asking for a clock before the first struct, which would end in
    // corrupt().
    uint64_t clock = std::max(clock0, items[structs[0]].id.clock);
    size_t start = findIndex(structs, clock);
    e.varUint(structs.size() - start);
    e.varUint(client);
    e.varUint(clock);
    // The first struct may begin before the peer's clock, so its known part is skipped; the others
    // are written whole.
    writeItem(e, structs[start], clock - items[structs[start]].id.clock);
    for (size_t i = start + 1; i < structs.size(); ++i) writeItem(e, structs[i], 0);
  }
  // Built from the whole store whatever the state vector says, since a state vector tells nothing
  // about deletions. Deleted neighbours at clock 10 with length 2 and clock 12 with length 3
  // become one range {10, 5}.
  DeleteSet ds;
  for (auto& [client, structs] : clients) {
    std::vector<DeleteRange> ranges;
    for (size_t i = 0; i < structs.size(); ++i) {
      const Item& s = items[structs[i]];
      if (!s.deleted) continue;
      uint64_t len = s.length;
      while (i + 1 < structs.size() && items[structs[i + 1]].deleted) len += items[structs[++i]].length;
      ranges.push_back({s.id.clock, len});
    }
    if (!ranges.empty()) ds.clients.emplace_back(client, std::move(ranges));
  }
  writeDeleteSet(e, ds);
  // Structs and deletions still waiting here are passed on as well; another peer may already have
  // what they depend on.
  if (!pendingDs && !pendingStructs) return std::move(e.buf);
  std::vector<Bytes> updates{std::move(e.buf)};
  if (pendingDs) updates.push_back(*pendingDs);
  if (pendingStructs) {
    Bytes defaultSv{0};
    updates.push_back(diffUpdate(pendingStructs->update, svBytes.empty() ? ByteView(defaultSv) : svBytes));
  }
  return mergeUpdates(updates);
}

// ---- applying updates ----

std::optional<Pending> DocImpl::integrateStructs(Txn& t, const std::vector<ClientSection>& cs, const uint8_t* end,
                                                 const uint8_t** tail) {
  // Each client's structs are read from the update as they are integrated, into
  // one struct reused throughout: only those that must wait are kept.
  struct Refs {
    const ClientSection* sec = nullptr;  // null once handed to the rest
    uint64_t i = 0;                      // structs taken
    const uint8_t* pos = nullptr;        // the next struct's bytes
    uint64_t clock = 0;
    const uint8_t* prevPos = nullptr;    // the struct taken last
    uint64_t prevClock = 0;
    uint64_t n() const { return sec ? sec->count : 0; }
    // Reads the next struct into `s` and moves on. The caller makes sure i < n(). The previous
    // position is kept so that back() can undo one step.
    void take(RStruct& s, const uint8_t* end) {
      Decoder d(pos, size_t(end - pos));
      readStruct(d, sec->client, clock, s);
      // Checked here as well as in the scan, which a fresh document's load skips.
      if (s.length > kMaxSafe - clock) Decoder::tooLarge();
      // The dependency check in the main loop passes over references to the item's own client.
      // Such a reference must therefore point to an earlier clock, or the lookup would fail inside
      // the store.
      if (s.kind == kItem && ((s.hasOrigin && s.origin.client == s.id.client && s.origin.clock >= clock) ||
                              (s.hasRightOrigin && s.rightOrigin.client == s.id.client && s.rightOrigin.clock >= clock) ||
                              (s.parentKind == 2 && s.parentId.client == s.id.client && s.parentId.clock >= clock)))
        throw DecodeError("item refers to a later item of its own client");
      prevPos = pos;
      prevClock = clock;
      pos = d.pos();
      clock += s.length;
      ++i;
    }
    // Undoes the last take and no more, as one earlier position is remembered.
    void back() {
      --i;
      pos = prevPos;
      clock = prevClock;
    }
  };
  // Sorted by client and never resized, so pointers into it stay valid.
  std::vector<std::pair<uint64_t, Refs>> clientRefs;
  clientRefs.reserve(cs.size());
  for (auto& c : cs) clientRefs.emplace_back(c.client, Refs{&c, 0, c.begin, c.clock});
  // A later section of a client wins.
  std::stable_sort(clientRefs.begin(), clientRefs.end(), [](auto& a, auto& b) { return a.first < b.first; });
  // Drops earlier sections of the same client; the stable sort above kept them in their order in
  // the update.
  for (size_t k = clientRefs.size(); k-- > 1;)
    if (clientRefs[k - 1].first == clientRefs[k].first) clientRefs.erase(clientRefs.begin() + long(k - 1));
  auto findRefs = [&](uint64_t client) -> Refs* {
    auto it = std::lower_bound(clientRefs.begin(), clientRefs.end(), client, [](auto& e, uint64_t c) { return e.first < c; });
    return it != clientRefs.end() && it->first == client ? &it->second : nullptr;
  };
  std::vector<uint64_t> ids;
  // In ascending order and used from the back, so the highest client id is taken first.
  for (auto& [c, r] : clientRefs) ids.push_back(c);
  if (ids.empty()) return std::nullopt;
  // Every struct is taken before this returns (integrated or handed to the rest).
  struct Tail {
    const uint8_t** out;
    const std::vector<std::pair<uint64_t, Refs>>& refs;
    ~Tail() {
      // For an update with a single section this is the end of its structs, where the delete set
      // begins. The direct load in Doc::applyUpdate relies on that.
      if (out) *out = refs.back().second.pos;
    }
  } tailOut{tail, clientRefs};

  auto nextTarget = [&]() -> Refs* {
    while (!ids.empty()) {
      Refs& r = *findRefs(ids.back());
      if (r.i < r.n()) return &r;
      ids.pop_back();
    }
    return nullptr;
  };
  Refs* cur = nextTarget();
  if (!cur) return std::nullopt;
  std::map<uint64_t, std::vector<RStruct>> rest;
  std::map<uint64_t, uint64_t> missingSV;
  auto updateMissing = [&](uint64_t client, uint64_t clock) {
    // Keeps the lowest clock per client, because applyParsed tries again as soon as the state has
    // passed it.
    auto it = missingSV.find(client);
    if (it == missingSV.end() || it->second > clock) missingSV[client] = clock;
  };
  // Structs waiting for one from another client; the one that `head` is needed for is on top.
  std::vector<RStruct> stack;
  RStruct head;
  cur->take(head, end);
  auto addStackToRest = [&]() {
    for (RStruct& s : stack) {
      uint64_t client = s.id.client;
      Refs* found = findRefs(client);
      if (found && found->sec) {
        Refs& r = *found;
        // Steps back over the struct taken last, so that it goes to the rest together with those
        // after it. They cannot be applied either, as a client's clocks must not have gaps.
        if (r.i > 0) r.back();
        std::vector<RStruct> left(r.n() - r.i);
        for (RStruct& l : left) r.take(l, end);
        rest[client] = std::move(left);
        // Emptied rather than erased: the current target may still point here.
        r.sec = nullptr;
        r.i = 0;
      } else {
        rest[client] = std::vector<RStruct>{std::move(s)};
      }
      // The client is finished for this update, so nextTarget must not return to it.
      ids.erase(std::remove(ids.begin(), ids.end(), client), ids.end());
    }
    stack.clear();
  };

  while (true) {
    // Each round either stores `head`, drops it as known, stacks it behind a dependency, or hands
    // it to the rest. The next head comes from the stack, then the same client, then the next
    // client.
    if (head.kind != kSkip) {
      uint64_t localClock = getState(head.id.client);
      if (localClock < head.id.clock) {
        // A struct at clock 20 with local state 15 records 19, so the retry waits until the state
        // is at least 20.
        updateMissing(head.id.client, head.id.clock - 1);
        stack.push_back(std::move(head));
        addStackToRest();
      } else {
        // With local state 12, a struct at clock 10 of length 5 has offset 2 and is trimmed; with
        // local state 15 the offset is 5 and the struct is dropped as known.
        uint64_t offset = localClock - head.id.clock;
        std::optional<uint64_t> missing;
        if (head.kind == kItem) {
          const RStruct& s = head;
          // One missing client at a time is enough. A struct popped from the stack goes through
          // the whole check again and may then wait for another.
          if (s.hasOrigin && s.origin.client != s.id.client && s.origin.clock >= getState(s.origin.client)) missing = s.origin.client;
          else if (s.hasRightOrigin && s.rightOrigin.client != s.id.client && s.rightOrigin.clock >= getState(s.rightOrigin.client)) missing = s.rightOrigin.client;
          else if (s.parentKind == 2 && s.parentId.client != s.id.client && s.parentId.clock >= getState(s.parentId.client)) missing = s.parentId.client;
        }
        if (missing) {
          stack.push_back(std::move(head));
          Refs* found = findRefs(*missing);
          // This update has nothing more from that client, so the stacked structs must wait for a
          // later update.
          if (!found || found->i >= found->n()) {
            updateMissing(*missing, getState(*missing));
            addStackToRest();
          } else {
            // Takes the next struct of the client depended on. If that is not yet the one needed,
            // the struct on the stack asks again.
            found->take(head, end);
            continue;
          }
        } else if (offset == 0 || offset < head.length) {
          RStruct& s = head;
          uint32_t idx = newItem();
          if (s.kind == kGC) {
            Item& it = items[idx];
            it.id = s.id;
            it.length = s.length;
            it.isGC = true;
            it.deleted = true;
            if (offset > 0) {
              it.id.clock += offset;
              it.length -= offset;
            }
            addStruct(idx);
          } else {
            // resolve origins and parent, as the reference does before integrating
            uint32_t left = NIL, right = NIL;
            ID origin = s.origin, rightOrigin = s.rightOrigin;
            if (s.hasOrigin) {
              left = getItemCleanEnd(t, s.origin);
              // Read back from the item found, because a GC struct is not split and may end after
              // the requested origin.
              origin = items[left].lastId();
            }
            if (s.hasRightOrigin) {
              // Mostly the item right of the origin, when nothing was inserted between them.
              uint32_t next = left != NIL && !items[left].isGC ? items[left].right : NIL;
              right = next != NIL && items[next].id.clock == s.rightOrigin.clock && items[next].id.client == s.rightOrigin.client
                          ? next
                          : getItemCleanStart(t, s.rightOrigin);
              rightOrigin = items[right].id;
            }
            uint32_t parent = NIL, parentSub = NIL;
            if ((left != NIL && items[left].isGC) || (right != NIL && items[right].isGC)) {
              // A neighbour was collected, and its parent with it. Leaving parent as NIL makes
              // integrate store this item as GC too.
              parent = NIL;
            } else if (s.parentKind == 0) {
              if (left != NIL) {
                parent = items[left].parent;
                parentSub = items[left].parentSub;
              } else if (right != NIL) {
                parent = items[right].parent;
                parentSub = items[right].parentSub;
              }
            } else {
              if (s.parentKind == 1) {
                parent = root(std::string(s.parentKey));
              } else {
                uint32_t p = getItem(s.parentId);
                // If the parent's item was collected or is not a type, there is nothing to insert
                // into, and the item becomes GC as well.
                parent = (!items[p].isGC && items[p].ckind == kType) ? items[p].type : NIL;
              }
              if (s.hasParentSub) parentSub = key(std::string(s.parentSub));
            }
            // Taken only now, because the splits above may have moved the array.
            Item& it = items[idx];
            it.id = s.id;
            it.length = s.length;
            it.hasOrigin = s.hasOrigin;
            it.origin = origin;
            it.hasRightOrigin = s.hasRightOrigin;
            it.rightOrigin = rightOrigin;
            it.left = left;
            it.right = right;
            it.parent = parent;
            it.parentSub = parentSub;
            it.ckind = s.content.kind;
            it.countable = s.content.countable();
            if (it.ckind == kString) it.str = std::move(s.content.str);
            else if (it.ckind != kDeleted) it.ext = std::make_unique<Content>(std::move(s.content));
            integrate(t, idx, offset);
          }
        }
      }
    }
    if (!stack.empty()) {
      head = std::move(stack.back());
      stack.pop_back();
    } else if (cur && cur->sec && cur->i < cur->n()) {
      cur->take(head, end);
    } else {
      cur = nextTarget();
      if (!cur) break;
      cur->take(head, end);
    }
  }
  if (rest.empty()) return std::nullopt;
  Pending p;
  p.missing = std::move(missingSV);
  Encoder e;
  e.varUint(rest.size());
  // Highest client first, the same order encodeState writes.
  for (auto it = rest.rbegin(); it != rest.rend(); ++it) {
    e.varUint(it->second.size());
    e.varUint(it->first);
    e.varUint(it->second.front().id.clock);
    for (auto& s : it->second) s.write(e, 0);
  }
  // An empty delete set completes the update, so that it can be merged and read like any other.
  e.varUint(0);
  p.update = std::move(e.buf);
  return p;
}

// Deletes the ranges the store holds and returns the others as an update with deletions alone, or
// nullopt if none remain. Parts that are already deleted are passed over, so applying a set again
// does no harm.
std::optional<Bytes> DocImpl::applyDeleteSet(Txn& t, const DeleteSet& ds) {
  DeleteSet unapplied;
  for (auto& [client, ranges] : ds.clients) {
    uint64_t state = getState(client);
    for (auto& r : ranges) {
      uint64_t clock = r.clock, clockEnd = r.clock + r.len;
      if (clock < state) {
        // With state 15 and a range of 10 units from clock 10, clocks 10 to 14 are deleted now and
        // {15, 5} is kept for later.
        if (state < clockEnd) unapplied.add(client, state, clockEnd - state);
        auto& structs = clients[client];
        size_t index = findIndex(structs, clock, dsHint);
        uint32_t s = structs[index];
        // A deleted item need not be split at the edge, since it will not change.
        if (!items[s].deleted && items[s].id.clock < clock) {
          uint32_t right = splitItem(t, s, clock - items[s].id.clock);
          structs.insertAt(index + 1, right, clock);
          ++index;
        }
        while (index < structs.size()) {
          s = structs[index++];
          if (items[s].id.clock < clockEnd) {
            if (!items[s].deleted) {
              if (clockEnd < items[s].id.clock + items[s].length) {
                uint32_t right = splitItem(t, s, clockEnd - items[s].id.clock);
                // `index` has already moved past s, so the right part lands directly behind it,
                // and the next round stops there.
                structs.insertAt(index, right, clockEnd);
              }
              deleteItem(t, s);
            }
          } else {
            break;
          }
        }
      } else {
        unapplied.add(client, clock, clockEnd - clock);
      }
    }
  }
  if (unapplied.empty()) return std::nullopt;
  Encoder e;
  // No struct sections, just the delete set.
  e.varUint(0);
  writeDeleteSet(e, unapplied);
  return std::move(e.buf);
}

void DocImpl::applyUpdateIn(Txn& t, ByteView update) {
  Decoder d(update);
  auto cs = scanStructs(d);
  DeleteSet ds = readDeleteSet(d);
  applyParsed(t, cs, ds, update.data() + update.size());
}

// Applies structs before deletions, as the deletions may concern structs from the same update.
// What cannot be applied is merged into the pending data, and older pending data is tried again if
// the new structs helped.
void DocImpl::applyParsed(Txn& t, const std::vector<ClientSection>& cs, const DeleteSet& ds, const uint8_t* end) {
  size_t incoming = 0;
  for (auto& c : cs) incoming += c.count;
  // Room for a large update at once; small ones leave growth to the vector, which
  // doubles (reserving just enough here would copy every item on every update).
  if (items.capacity() < items.size() + incoming)
    items.reserve(std::max(items.size() + incoming + incoming / 4, items.capacity() * 2));
  // Items about to be inserted or deleted would make the cached index of a cursor wrong.
  for (auto& ty : types) ty.cursor = NIL;

  bool retry = false;
  auto restStructs = integrateStructs(t, cs, end);
  if (pendingStructs) {
    // One client having moved past the clock waited for is reason enough to try again.
    for (auto& [client, clock] : pendingStructs->missing)
      if (clock < getState(client)) {
        retry = true;
        break;
      }
    if (restStructs) {
      for (auto& [client, clock] : restStructs->missing) {
        auto it = pendingStructs->missing.find(client);
        if (it == pendingStructs->missing.end() || it->second > clock) pendingStructs->missing[client] = clock;
      }
      pendingStructs->update = mergeUpdates({pendingStructs->update, restStructs->update});
    }
  } else {
    pendingStructs = std::move(restStructs);
  }
  auto dsRest = applyDeleteSet(t, ds);
  if (pendingDs) {
    Decoder pd(*pendingDs);
    // Skips the count of struct sections, which is zero in pendingDs.
    pd.varUint();
    DeleteSet pds = readDeleteSet(pd);
    auto dsRest2 = applyDeleteSet(t, pds);
    if (dsRest && dsRest2) pendingDs = mergeUpdates({*dsRest, *dsRest2});
    else if (dsRest) pendingDs = std::move(dsRest);
    else pendingDs = std::move(dsRest2);
  } else {
    pendingDs = std::move(dsRest);
  }
  if (retry) {
    // Taken out before the retry, so that the call starts with nothing pending; whatever still
    // cannot be applied is stored there again.
    Bytes u = std::move(pendingStructs->update);
    pendingStructs.reset();
    applyUpdateIn(t, u);
  }
}

// ---- text ----

DocImpl::Pos DocImpl::findPosition(Txn& t, uint32_t type, uint64_t index) {
  // Finds the neighbours on both sides of a text index, splitting the item the index falls into.
  // The walk starts at the cursor left by the last edit, so edits close together need not start
  // from the beginning.
  YType& ty = types[type];
  if (index > ty.length) throw std::out_of_range("text index beyond the end");
  uint32_t p = ty.start;
  uint64_t idx = 0;
  if (ty.cursor != NIL && !items[ty.cursor].isGC) {
    p = ty.cursor;
    idx = ty.cursorIndex;
  }
  if (p == NIL) return {NIL, NIL, 0};
  // idx is the number of visible units before p. From a cursor at 10 looking for 4, a left item of
  // length 8 gives idx 2, and the loop below covers the other 2 units.
  while (idx > index) {
    p = items[p].left;
    if (items[p].visible()) idx -= items[p].length;
  }
  uint32_t left = items[p].left, right = p;
  uint64_t count = index - idx;
  while (right != NIL && count > 0) {
    if (items[right].visible()) {
      // After the split the item is exactly `count` long, so the two lines below, which read its
      // length again, bring count to 0.
      if (count < items[right].length) getItemCleanStart(t, {items[right].id.client, items[right].id.clock + count});
      idx += items[right].length;
      count -= items[right].length;
    }
    left = right;
    right = items[right].right;
  }
  return {left, right, idx};
}

void DocImpl::insertText(uint32_t type, uint64_t index, std::u16string_view text) {
  if (text.empty()) return;
  Txn& t = begin(true);
  try {
    Pos pos = findPosition(t, type, index);
    // Insert after any deleted items at the position, as the reference does;
    // the origins (and so the update bytes) depend on it.
    while (pos.right != NIL && items[pos.right].deleted) {
      pos.left = pos.right;
      pos.right = items[pos.right].right;
    }
    uint32_t idx = newItem();
    Item& it = items[idx];
    // The client's next clock, so that addStruct accepts the item as the continuation of its list.
    it.id = {clientId, getState(clientId)};
    it.length = text.size();
    if (pos.left != NIL) {
      it.hasOrigin = true;
      it.origin = items[pos.left].lastId();
    }
    if (pos.right != NIL) {
      it.hasRightOrigin = true;
      it.rightOrigin = items[pos.right].id;
    }
    it.left = pos.left;
    it.right = pos.right;
    it.parent = type;
    it.ckind = kString;
    it.countable = true;
    it.str.assign(text);
    // Peers receive lone surrogates as U+FFFD (the UTF-8 encoding has no
    // other way to carry them), so store them that way here too.
    for (size_t i = 0; i < it.str.size(); ++i) {
      char16_t c = it.str[i];
      if (c >= 0xd800 && c <= 0xdbff && i + 1 < it.str.size() && it.str[i + 1] >= 0xdc00 && it.str[i + 1] <= 0xdfff) ++i;
      else if (c >= 0xd800 && c <= 0xdfff) it.str[i] = 0xfffd;
    }
    integrate(t, idx, 0);
    // Typing usually goes on from here. If cleanup joins the item to its left neighbour, mergeWith
    // moves the cursor along.
    types[type].cursor = idx;
    types[type].cursorIndex = index;
  } catch (...) {
    // The transaction is closed on failure too, or the next edit would go on in it.
    end();
    throw;
  }
  end();
}

void DocImpl::removeText(uint32_t type, uint64_t index, uint64_t length) {
  if (length == 0) return;
  // Checked before a transaction opens, and by subtraction, so that a huge length cannot overflow
  // the sum.
  if (index > types[type].length || length > types[type].length - index) throw std::out_of_range("text range beyond the end");
  Txn& t = begin(true);
  try {
    Pos pos = findPosition(t, type, index);
    if (pos.right != NIL) {
      types[type].cursor = pos.right;
      // The index stays right after the removal, since it counts what stands before the cursor's
      // item.
      types[type].cursorIndex = index;
    }
    uint32_t r = pos.right;
    while (length > 0 && r != NIL) {
      const Item& it = items[r];
      // Format marks within the range stay, since they take up no index positions and may still
      // apply to the text after it.
      if (!it.deleted && (it.ckind == kString || it.ckind == kEmbed || it.ckind == kType)) {
        if (length < it.length) getItemCleanStart(t, {it.id.client, it.id.clock + length});
        // Reads the item by index again: the split above shortens it and may have moved the array,
        // so `it` must not be used here.
        length -= std::min(length, items[r].length);
        deleteItem(t, r);
      }
      r = items[r].right;
    }
  } catch (...) {
    end();
    throw;
  }
  end();
}

// Leaves out embedded content, so the result can be shorter than the type's length.
std::u16string DocImpl::textOf(uint32_t type) const {
  std::u16string out;
  out.reserve(types[type].length);
  for (uint32_t p = types[type].start; p != NIL; p = items[p].right) {
    const Item& it = items[p];
    if (!it.deleted && it.ckind == kString) out += it.str;
  }
  return out;
}

// ---- public API ----

uint64_t randomClientId() {
  // Seeded once per thread, so calls from different threads share no state.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng() & 0xffffffffu;
}

Doc::Doc(uint64_t clientId, bool gc) : impl_(std::make_unique<DocImpl>(clientId, gc)) {}
Doc::~Doc() = default;
uint64_t Doc::clientId() const { return impl_->clientId; }
// The Text keeps a plain pointer to the DocImpl, so it must not outlive the Doc.
Text Doc::getText(const std::string& name) {
  uint32_t t = impl_->root(name);
  YType& ty = impl_->types[t];
  if (ty.typeRef != 2) {
    // First use as a text: like the reference, formatting seen before does not count.
    ty.typeRef = 2;
    ty.hasFormatting = false;
  }
  return Text(impl_.get(), t);
}
bool Doc::hasRoot(const std::string& name) const { return impl_->roots.count(name) > 0; }

void Doc::applyUpdate(ByteView update) {
  DocImpl& im = *impl_;
  // With no types there has been no getText, and with batchDepth 0 no open Batch, so nothing else
  // points at the DocImpl that a failed load replaces below.
  if (im.items.empty() && im.types.empty() && !im.pendingStructs && !im.pendingDs && im.batchDepth == 0) {
    // Loading into an empty document, the usual way a stored document opens: one
    // client's structs (the common case) are integrated as they are read, without the
    // checking pass; if the update turns out malformed, the document is emptied again.
    Decoder head(update);
    if (head.varUint() == 1) {
      ClientSection c;
      c.count = head.varUint();
      if (c.count > head.remaining()) Decoder::fail();
      c.client = head.varUint();
      c.clock = head.varUint();
      c.begin = head.pos();
      std::vector<ClientSection> cs{c};
      const uint8_t* end = update.data() + update.size();
      // Every struct takes at least two bytes: a count the update cannot hold reserves nothing more.
      im.items.reserve(std::min<uint64_t>(c.count, head.remaining() / 2));
      Txn& t = im.begin(false);
      try {
        const uint8_t* tail = c.begin;
        auto rest = im.integrateStructs(t, cs, end, &tail);
        Decoder dd(tail, size_t(end - tail));
        DeleteSet ds = readDeleteSet(dd);
        im.pendingStructs = std::move(rest);
        im.pendingDs = im.applyDeleteSet(t, ds);
      } catch (...) {
        // Replacing the whole object discards the partly loaded items together with the open
        // transaction; the client id and the gc setting are carried over.
        impl_ = std::make_unique<DocImpl>(im.clientId, im.gcEnabled);
        throw;
      }
      im.end();
      return;
    }
  }
  // Refuse malformed input before the document is touched.
  Decoder d(update);
  auto cs = scanStructs(d);
  DeleteSet ds = readDeleteSet(d);
  Txn& t = impl_->begin(false);
  try {
    impl_->applyParsed(t, cs, ds, update.data() + update.size());
  } catch (...) {
    // Closes the transaction before passing the error on, so that later calls begin a new one.
    impl_->end();
    throw;
  }
  impl_->end();
}

Bytes Doc::encodeStateAsUpdate(ByteView sv) const { return impl_->encodeState(sv); }
Bytes Doc::encodeStateVector() const { return encodeStateVectorMap(impl_->stateVector()); }

// Holds one transaction open for its lifetime, so edits made within it are cleaned up once, at the
// end. Batches can be nested, and the outermost does the closing.
Doc::Batch::Batch(Doc& d) : d_(d.impl_.get()) {
  d_->begin(true);
  d_->batchDepth++;
}
Doc::Batch::~Batch() {
  // Must come before end(), which returns early while batchDepth is above zero.
  d_->batchDepth--;
  d_->end();
}

void Text::insert(uint64_t index, std::u16string_view text) { doc_->insertText(type_, index, text); }
void Text::insertUtf8(uint64_t index, std::string_view text) { insert(index, utf8ToUtf16(text)); }
void Text::remove(uint64_t index, uint64_t length) { doc_->removeText(type_, index, length); }
// In UTF-16 units for text, not bytes or characters.
uint64_t Text::length() const { return doc_->types[type_].length; }
std::u16string Text::toString16() const { return doc_->textOf(type_); }
std::string Text::toString() const { return utf16ToUtf8(doc_->textOf(type_)); }

// Changes the text to `value` through small edits rather than deleting it all, so unchanged parts
// keep their items and the marks around them.
void Text::replace(std::u16string_view value) {
  // Embedded objects count as one position each; stand them in with U+FFFC so
  // that the diff's positions are the text type's positions.
  std::u16string current;
  current.reserve(length());
  for (uint32_t p = doc_->types[type_].start; p != NIL; p = doc_->items[p].right) {
    const Item& it = doc_->items[p];
    if (!it.visible()) continue;
    if (it.ckind == kString) current += it.str;
    else current.append(it.length, u'\ufffc');
  }
  auto edits = diffText(current, value);
  if (edits.empty()) return;
  doc_->begin(true);
  // Keeps the transaction open across the loop, as each remove and insert calls end() itself.
  doc_->batchDepth++;
  try {
    // Runs from the last edit to the first: positions refer to the old text, and a change further
    // right does not shift those still to come.
    for (auto it = edits.rbegin(); it != edits.rend(); ++it) {
      remove(it->position, it->deleteCount);
      insert(it->position, it->insert);
    }
  } catch (...) {
    doc_->batchDepth--;
    doc_->end();
    throw;
  }
  doc_->batchDepth--;
  doc_->end();
}
void Text::replaceUtf8(std::string_view value) { replace(utf8ToUtf16(value)); }

}  // namespace quorel::crdt
