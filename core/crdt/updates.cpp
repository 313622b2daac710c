// Document-free operations on encoded updates. The struct order and the way
// structs are sliced and joined follow the reference exactly, since peers
// compare and store these bytes.
#include <algorithm>

#include "codec.hpp"
#include "updates.hpp"
#include "core/base/js_json.hpp"

namespace quorel::crdt {

namespace {

// Loads the structs of an update into a Reader, a cursor over one flat list, and walks such
// cursors to build new updates or a state vector. mergeUpdates keeps one Reader per input in a
// heap and holds back a single pending struct; diffUpdate walks one Reader and cuts off what a
// state vector already covers. Both send structs to LazyWriter, which collects them in sections
// until finish writes them, and then append a delete set. A Decoder yields the structs before the
// delete set, so readStructs or readAll must run before readDeleteSet.
struct Reader {
  std::vector<RStruct> structs;
  size_t i = 0;
  int64_t seq = 0;
  RStruct* curr() { return i < structs.size() ? &structs[i] : nullptr; }
  RStruct* next() {
    ++i;
    return curr();
  }
};

// Flattens the client sections into one list in encoded order and leaves the decoder at the delete
// set. mergeUpdates filters Skips out because it works out the gaps anew; the other callers keep
// them to see where a client's clocks have a hole.
Reader readAll(Decoder& d, bool filterSkips) {
  Reader r;
  auto cs = readStructs(d);
  size_t n = 0;
  for (auto& c : cs) n += c.structs.size();
  r.structs.reserve(n);
  for (auto& c : cs)
    for (auto& s : c.structs)
      if (!(filterSkips && s.kind == kSkip)) r.structs.push_back(std::move(s));
  return r;
}

uint64_t endOf(const RStruct& s) { return s.id.clock + s.length; }

// Returns the part of `left` after its first `diff` units; `diff` must lie above 0 and below the
// length. The new origin is the unit just before the cut: an item at clock 5 with length 4, cut at
// 2, gives clock 7, length 2 and origin clock 6.
RStruct sliceStruct(RStruct& left, uint64_t diff) {
  RStruct r;
  r.kind = left.kind;
  r.id = {left.id.client, left.id.clock + diff};
  r.length = left.length - diff;
  if (left.kind == kItem) {
    r.hasOrigin = true;
    r.origin = {left.id.client, left.id.clock + diff - 1};
    r.hasRightOrigin = left.hasRightOrigin;
    r.rightOrigin = left.rightOrigin;
    r.parentKind = left.parentKind;
    r.parentKey = left.parentKey;
    r.parentId = left.parentId;
    r.hasParentSub = left.hasParentSub;
    r.parentSub = left.parentSub;
    r.content = left.content.splice(diff);
    r.length = r.content.length();
  }
  return r;
}

// Only GC and Skip runs join while merging updates: items read from an
// update have no left/right links, so the reference never joins them here.
bool mergeInto(RStruct& left, const RStruct& right) {
  if ((left.kind == kGC || left.kind == kSkip) && left.kind == right.kind) {
    left.length += right.length;
    return true;
  }
  return false;
}

// Restores the heap after its top changed.
template <class Less>
void siftDown(std::vector<Reader*>& h, Less less) {
  size_t n = h.size(), i = 0;
  Reader* top = h[0];
  while (true) {
    size_t c = 2 * i + 1;
    if (c >= n) break;
    if (c + 1 < n && less(h[c], h[c + 1])) ++c;
    if (!less(top, h[c])) break;
    h[i] = h[c];
    i = c;
  }
  h[i] = top;
}

}  // namespace

// Opens a section with client and start clock at its first struct. Later structs add no clock
// here, so those of one client must arrive in order and without holes. An `offset` cuts into the
// struct: clock 10 with offset 3 opens the section at 13.
void LazyWriter::write(const RStruct& s, uint64_t offset) {
  if (written > 0 && currClient != s.id.client) flush();
  if (written == 0) {
    currClient = s.id.client;
    enc.varUint(s.id.client);
    enc.varUint(s.id.clock + offset);
  }
  s.write(enc, offset);
  ++written;
}

// Files the section with its struct count, which is known only now although it precedes the
// section in the output.
void LazyWriter::flush() {
  if (written > 0) {
    parts.push_back({written, std::move(enc.buf)});
    enc.buf.clear();
    written = 0;
  }
}

void LazyWriter::finish(Encoder& out) {
  flush();
  out.varUint(parts.size());
  for (auto& [n, b] : parts) {
    out.varUint(n);
    out.raw(b);
  }
}

// A single update passes through byte for byte once it decodes. Otherwise structs come out by
// descending client and ascending clock, with overlaps cut and gaps filled by Skips. `cw` holds
// the last struct not yet written, because the next one may still extend it.
Bytes mergeUpdates(const std::vector<Bytes>& updates) {
  if (updates.size() == 1) {
    validateUpdate(updates[0]);
    return updates[0];
  }
  std::vector<Decoder> decoders;
  std::vector<Reader> readers;
  decoders.reserve(updates.size());
  readers.reserve(updates.size());
  for (auto& u : updates) {
    decoders.emplace_back(u.data(), u.size());
    readers.push_back(readAll(decoders.back(), true));
  }
  std::vector<DeleteSet> dss;
  for (auto& d : decoders) dss.push_back(readDeleteSet(d));

  // The reference sorts its readers (stably) before each struct it takes, which is
  // quadratic in the number of updates. A heap gives the same order: between equal
  // keys the stable sort keeps the reader taken from most recently first (it sat at
  // the front), then the input order, and `seq` records exactly that.
  for (size_t k = 0; k < readers.size(); ++k) readers[k].seq = int64_t(k);
  std::vector<Reader*> heap;
  for (auto& r : readers)
    if (r.curr()) heap.push_back(&r);
  auto before = [](const Reader* a, const Reader* b) {
    const RStruct* x = &a->structs[a->i];
    const RStruct* y = &b->structs[b->i];
    if (x->id.client != y->id.client) return x->id.client > y->id.client;
    if (x->id.clock != y->id.clock) return x->id.clock < y->id.clock;
    bool xs = x->kind == kSkip, ys = y->kind == kSkip;
    if (xs != ys) return ys;
    return a->seq < b->seq;
  };
  // The std heap functions keep the greatest element on top, so the order is reversed to get the
  // first reader there.
  auto after = [&](const Reader* a, const Reader* b) { return before(b, a); };
  std::make_heap(heap.begin(), heap.end(), after);
  // Counts down so that served readers get -1, -2 and so on: below every input index, and the
  // latest lowest, which puts it first among equals.
  int64_t taken = 0;
  bool haveWrite = false;
  RStruct cw;
  LazyWriter writer;

  while (!heap.empty()) {
    Reader* cur = heap[0];
    // The lambda lets `return` end this turn early while the heap repair after it still runs.
    [&] {
      uint64_t firstClient = cur->curr()->id.client;
      if (haveWrite) {
        RStruct* curr = cur->curr();
        bool iterated = false;
        // Drops structs that `cw` already covers: if `cw` ends at 10, one at clock 4 with length 3
        // adds nothing.
        while (curr && endOf(*curr) <= endOf(cw) && curr->id.client >= cw.id.client) {
          curr = cur->next();
          iterated = true;
        }
        // After dropping structs, this reader may have jumped past a gap that another reader can
        // fill, so the heap must choose again. If nothing was dropped, it was the first of all
        // readers, so a gap found below is real.
        if (!curr || curr->id.client != firstClient || (iterated && curr->id.clock > endOf(cw))) return;
        if (firstClient != cw.id.client) {
          writer.write(cw, 0);
          cw = std::move(*curr);
          cur->next();
        } else if (endOf(cw) < curr->id.clock) {
          if (cw.kind == kSkip) {
            cw.length = curr->id.clock + curr->length - cw.id.clock;
          } else {
            writer.write(cw, 0);
            // If `cw` ends at 10 and the struct starts at 15, a Skip at 10 with length 5 fills the
            // gap. The struct is not consumed here: the loop below finds it right at the Skip's
            // end and takes it.
            uint64_t diff = curr->id.clock - endOf(cw);
            RStruct skip;
            skip.kind = kSkip;
            skip.id = {firstClient, endOf(cw)};
            skip.length = diff;
            cw = std::move(skip);
          }
        } else {
          uint64_t diff = endOf(cw) - curr->id.clock;
          RStruct sliced;
          bool useSliced = false;
          if (diff > 0) {
            if (cw.kind == kSkip) {
              cw.length -= diff;
            } else {
              // Overlap: if `cw` ends at 10 and the struct covers clocks 7 to 12, `diff` is 3 and
              // just 10 to 12 is kept.
              sliced = sliceStruct(*curr, diff);
              useSliced = true;
            }
          }
          const RStruct& c = useSliced ? sliced : *curr;
          // When the two join, the reader is not advanced: its struct now ends where `cw` ends, so
          // the loop that drops covered structs passes over it on a later turn.
          if (!mergeInto(cw, c)) {
            writer.write(cw, 0);
            cw = useSliced ? std::move(sliced) : std::move(*curr);
            cur->next();
          }
        }
      } else {
        cw = std::move(*cur->curr());
        haveWrite = true;
        cur->next();
      }
      // Stays with this reader while its structs adjoin, without going back to the heap. Nothing
      // is joined here, so adjoining GC structs taken this way stay separate.
      for (RStruct* next = cur->curr();
           next && next->id.client == firstClient && next->id.clock == endOf(cw) && next->kind != kSkip;
           next = cur->next()) {
        writer.write(cw, 0);
        cw = std::move(*next);
      }
    }();
    // Only `cur` moved: put it back in its place, first among its equals.
    cur->seq = --taken;
    if (!cur->curr()) {
      heap[0] = heap.back();
      heap.pop_back();
    }
    if (!heap.empty()) siftDown(heap, after);
  }
  if (haveWrite) writer.write(cw, 0);
  Encoder out;
  writer.finish(out);
  writeDeleteSet(out, mergeDeleteSets(dss));
  return std::move(out.buf);
}

Bytes diffUpdate(ByteView update, ByteView sv) {
  auto state = decodeStateVector(sv);
  Decoder d(update);
  Reader reader = readAll(d, false);
  DeleteSet ds = readDeleteSet(d);
  LazyWriter writer;
  while (RStruct* curr = reader.curr()) {
    uint64_t client = curr->id.client;
    auto it = state.find(client);
    uint64_t svClock = it == state.end() ? 0 : it->second;
    if (curr->kind == kSkip) {
      reader.next();
      continue;
    }
    if (endOf(*curr) > svClock) {
      // Only the first struct written can straddle the known clock: clock 4, length 6 and a known
      // clock of 7 give offset 3. The loop after it writes the client's remaining structs whole,
      // Skips included, so that the clocks behind a gap stay right.
      writer.write(*curr, svClock > curr->id.clock ? svClock - curr->id.clock : 0);
      reader.next();
      while (reader.curr() && reader.curr()->id.client == client) {
        writer.write(*reader.curr(), 0);
        reader.next();
      }
    } else {
      while (reader.curr() && reader.curr()->id.client == client && endOf(*reader.curr()) <= svClock) reader.next();
    }
  }
  Encoder out;
  writer.finish(out);
  // A state vector says nothing about deletions, so the whole delete set goes along.
  writeDeleteSet(out, ds);
  return std::move(out.buf);
}

// Finds per client how far the clocks run from 0 without a gap. Structs covering 0 to 4, a Skip of
// 3 and a struct at 8 give 5; a client whose first struct starts above 0 gets no entry. Entries
// gather in `body` since their number has to be written first.
Bytes encodeStateVectorFromUpdate(ByteView update) {
  Decoder d(update);
  Reader reader = readAll(d, false);
  readDeleteSet(d);
  Encoder body;
  uint64_t size = 0;
  if (RStruct* curr = reader.curr()) {
    uint64_t currClient = curr->id.client;
    bool stopCounting = curr->id.clock != 0;
    uint64_t currClock = stopCounting ? 0 : endOf(*curr);
    for (; curr; curr = reader.next()) {
      if (currClient != curr->id.client) {
        if (currClock != 0) {
          ++size;
          body.varUint(currClient);
          body.varUint(currClock);
        }
        currClient = curr->id.client;
        currClock = 0;
        stopCounting = curr->id.clock != 0;
      }
      if (curr->kind == kSkip) stopCounting = true;
      if (!stopCounting) currClock = endOf(*curr);
    }
    if (currClock != 0) {
      ++size;
      body.varUint(currClient);
      body.varUint(currClock);
    }
  }
  Encoder out;
  out.varUint(size);
  out.raw(body.buf);
  return std::move(out.buf);
}

void validateUpdate(ByteView update) {
  Decoder d(update);
  readStructs(d);
  readDeleteSet(d);
}

namespace {
std::string idText(const ID& id) { return "(" + std::to_string(id.client) + "," + std::to_string(id.clock) + ")"; }

const char* typeName(uint8_t ref) {
  static const char* names[] = {"YArray", "YMap", "YText", "YXmlElement", "YXmlFragment", "YXmlHook", "YXmlText"};
  return ref < 7 ? names[ref] : "?";
}

std::string quote(std::string_view s) { return jsQuote(s); }

std::string contentText(const Content& c) {
  switch (c.kind) {
    case kDeleted: return "Deleted " + std::to_string(c.len);
    case kString: return "String " + quote(utf16ToUtf8(c.str));
    case kJSON: {
      std::string s = "JSON [";
      for (size_t i = 0; i < c.parts.size(); ++i) s += (i ? ", " : "") + c.parts[i];
      return s + "]";
    }
    case kAny: {
      std::string s = "Any [";
      for (size_t i = 0; i < c.parts.size(); ++i) s += (i ? ", " : "") + anyToText(c.parts[i]);
      return s + "]";
    }
    case kBinary: return "Binary " + std::to_string(c.a.size()) + " bytes";
    case kEmbed: return "Embed " + c.a;
    case kFormat: return "Format " + quote(c.a) + " = " + c.b;
    // Only refs 3 (YXmlElement) and 5 (YXmlHook) are listed with the name held in `c.a`.
    case kType: return std::string("Type ") + typeName(c.typeRef) + (c.typeRef == 3 || c.typeRef == 5 ? " " + quote(c.a) : "");
    case kDoc: return "Doc " + quote(c.a) + " " + anyToText(c.b);
  }
  return "?";
}
}  // namespace

std::string dumpUpdate(ByteView update) {
  Decoder d(update);
  auto clients = readStructs(d);
  DeleteSet ds = readDeleteSet(d);
  std::string out = "structs: " + std::to_string(clients.size()) + " client section(s)\n";
  for (auto& cs : clients) {
    out += "client " + std::to_string(cs.client) + ": " + std::to_string(cs.structs.size()) + " struct(s)\n";
    for (auto& s : cs.structs) {
      out += "  " + idText(s.id) + " len " + std::to_string(s.length) + " ";
      if (s.kind == kGC) out += "GC";
      else if (s.kind == kSkip) out += "Skip";
      else {
        out += "Item";
        if (s.hasOrigin) out += " origin " + idText(s.origin);
        if (s.hasRightOrigin) out += " rightOrigin " + idText(s.rightOrigin);
        if (s.parentKind == 1) out += " parent " + quote(s.parentKey);
        if (s.parentKind == 2) out += " parent " + idText(s.parentId);
        if (s.hasParentSub) out += " key " + quote(s.parentSub);
        out += " " + contentText(s.content);
      }
      out += "\n";
    }
  }
  out += "delete set: " + std::to_string(ds.clients.size()) + " client(s)\n";
  for (auto& [client, ranges] : ds.clients) {
    out += "client " + std::to_string(client) + ":";
    // Ranges print half-open: clock 5 with length 3 reads [5,8).
    for (auto& r : ranges) out += " [" + std::to_string(r.clock) + "," + std::to_string(r.clock + r.len) + ")";
    out += "\n";
  }
  if (!d.atEnd()) out += "trailing bytes: " + std::to_string(d.remaining()) + "\n";
  return out;
}

std::string dumpStateVector(ByteView sv) {
  auto m = decodeStateVector(sv);
  std::string out;
  for (auto it = m.rbegin(); it != m.rend(); ++it) out += std::to_string(it->first) + ": " + std::to_string(it->second) + "\n";
  return out;
}

}  // namespace quorel::crdt
