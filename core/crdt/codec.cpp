/*
 * Reads and writes the binary update format: structs grouped by client, then a delete set, and
 * separately state vectors. Callers read the struct part first and then the delete set from the
 * same Decoder, whose position is all that links the two. readStructs builds the structs in
 * memory, while scanStructs makes the same checks, adds one on references, and returns the places
 * where readStruct can start later. A struct carries no clock of its own: it is the section's
 * first clock plus the lengths before it, so a wrong length would shift the ids that follow.
 */
#include "codec.hpp"

#include "core/base/js_json.hpp"
#include "core/base/utf16.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unordered_map>

namespace quorel::crdt {

void Decoder::fail() { throw DecodeError("unexpected end of update"); }
void Decoder::tooLarge() { throw DecodeError("integer out of range in update"); }

bool validUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto* e = p + s.size();
  while (p < e) {
    uint8_t c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int n;
    // lo and hi bound the second byte only. After 0xe0 or 0xf0 the raised lo refuses overlong
    // forms, after 0xed the lowered hi refuses surrogates, and after 0xf4 it refuses code points
    // above U+10FFFF.
    uint8_t lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) n = 1;
    else if (c >= 0xe0 && c <= 0xef) {
      n = 2;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      n = 3;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    } else return false;
    // A sequence needs n + 1 bytes, so equality is already too short: 0xe2 0x82 at the end leaves
    // 2 bytes with n = 2 and fails before p[2] is read.
    if (e - p <= n) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (int i = 2; i <= n; ++i)
      if ((p[i] & 0xc0) != 0x80) return false;
    p += n + 1;
  }
  return true;
}

// The engine's one converter, which replaces malformed input as a browser does.
std::u16string utf8ToUtf16(std::string_view s) { return toUtf16(s); }
std::string utf16ToUtf8(std::u16string_view s) { return fromUtf16(s); }

namespace {
// Tests eight bytes at a time: the mask picks the top bit of each, so byte order does not matter,
// and memcpy allows any alignment. The second loop takes the last 0 to 7 bytes.
bool isAscii(std::string_view v) {
  size_t i = 0;
  for (; i + 8 <= v.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, v.data() + i, 8);
    if (w & 0x8080808080808080ULL) return false;
  }
  for (; i < v.size(); ++i)
    if (uint8_t(v[i]) >= 0x80) return false;
  return true;
}
}  // namespace

std::string_view Decoder::varStringUtf8() {
  auto v = varBytes();
  if (!validUtf8(v)) throw DecodeError("invalid UTF-8 in update");
  return v;
}

std::u16string Decoder::varString16() {
  auto v = varBytes();
  // ASCII bytes map one to one onto UTF-16 units, so validation and conversion are skipped. Other
  // text is validated first, because utf8ToUtf16 would replace malformed bytes instead of refusing
  // them.
  if (isAscii(v)) return std::u16string(v.begin(), v.end());
  if (!validUtf8(v)) throw DecodeError("invalid UTF-8 in update");
  return utf8ToUtf16(v);
}

void Encoder::varString16(std::u16string_view s) {
  bool ascii = true;
  for (char16_t c : s)
    if (c >= 0x80) { ascii = false; break; }
  if (ascii) {
    varUint(s.size());
    buf.insert(buf.end(), s.begin(), s.end());
    return;
  }
  varString(fromUtf16(s));
}

std::string_view Decoder::any() {
  const uint8_t* start = p_;
  skipAny(0);
  return {reinterpret_cast<const char*>(start), size_t(p_ - start)};
}

void Decoder::skipAny(int depth) {
  if (depth > 1000) throw DecodeError("value nested too deeply in update");
  uint8_t t = u8();
  switch (t) {
    case 127: case 126: case 121: case 120: return;
    case 125: {  // varint
      uint8_t r = u8();
      if (r & 0x80) {
        uint64_t num = r & 0x3f;
        int shift = 6;
        while (true) {
          r = u8();
          if (shift < 63) num |= uint64_t(r & 0x7f) << shift;
          shift += 7;
          if (r < 0x80) break;
          if (num > kMaxSafe || shift > 70) tooLarge();
        }
      }
      return;
    }
    case 124: bytes(4); return;
    case 123: bytes(8); return;
    case 122: bytes(8); return;
    case 119: varStringUtf8(); return;
    case 118: {
      uint64_t n = varUint();
      for (uint64_t i = 0; i < n; ++i) {
        varStringUtf8();
        skipAny(depth + 1);
      }
      return;
    }
    case 117: {
      uint64_t n = varUint();
      for (uint64_t i = 0; i < n; ++i) skipAny(depth + 1);
      return;
    }
    case 116: varBytes(); return;
    default: throw DecodeError("unknown value type in update");
  }
}

// ---- contents ----

Content Content::splice(uint64_t offset) {
  Content r;
  r.kind = kind;
  switch (kind) {
    case kDeleted:
      r.len = len - offset;
      len = offset;
      break;
    case kString: {
      r.str = str.substr(offset);
      str.resize(offset);
      // Cutting "a" plus U+1F600 at 2 leaves a high surrogate at the end here and a low one at the
      // start of r. Each becomes one U+FFFD unit, so the lengths stay 2 and 1 and no clock moves.
      if (offset > 0 && str[offset - 1] >= 0xd800 && str[offset - 1] <= 0xdbff) {
        // A split inside a surrogate pair would make an invalid document; the
        // reference replaces both halves with U+FFFD.
        str[offset - 1] = 0xfffd;
        if (r.str.empty()) r.str.push_back(0xfffd);
        else r.str[0] = 0xfffd;
      }
      break;
    }
    case kJSON:
    case kAny:
      r.parts.assign(std::make_move_iterator(parts.begin() + offset), std::make_move_iterator(parts.end()));
      parts.resize(offset);
      break;
    default:
      throw DecodeError("content cannot be split");
  }
  return r;
}

// Compares kinds only; whether the two contents are adjacent is for the caller to establish. After
// true, right may hold moved-from parts and should be dropped; after false neither side has
// changed.
bool Content::mergeWith(Content& right) {
  if (kind != right.kind) return false;
  switch (kind) {
    case kDeleted: len += right.len; return true;
    case kString: str += right.str; return true;
    case kJSON:
    case kAny:
      parts.insert(parts.end(), std::make_move_iterator(right.parts.begin()), std::make_move_iterator(right.parts.end()));
      return true;
    default: return false;
  }
}

void Content::write(Encoder& e, uint64_t offset) const {
  switch (kind) {
    case kDeleted: e.varUint(len - offset); break;
    case kJSON:
      e.varUint(parts.size() - offset);
      for (size_t i = offset; i < parts.size(); ++i) e.varString(parts[i]);
      break;
    case kBinary: e.varString(a); break;
    case kString:
      e.varString16(offset == 0 ? std::u16string_view(str) : std::u16string_view(str).substr(offset));
      break;
    case kEmbed: e.varString(a); break;
    case kFormat:
      e.varString(a);
      e.varString(b);
      break;
    case kType:
      e.varUint(typeRef);
      if (typeRef == 3 || typeRef == 5) e.varString(a);
      break;
    case kAny:
      e.varUint(parts.size() - offset);
      for (size_t i = offset; i < parts.size(); ++i) e.raw(parts[i]);
      break;
    case kDoc:
      e.varString(a);
      e.raw(b);
      break;
  }
}

// The caller has already consumed info. Only the fields of the kind read are set and others may
// keep values from an earlier read, so test kind before using them.
void readContent(Decoder& d, uint8_t info, Content& c) {
  c.kind = info & 0x1f;
  switch (c.kind) {
    case kDeleted: c.len = d.varUint(); break;
    case kJSON: {
      uint64_t n = d.varUint();
      // Each entry takes at least one byte, so a count above the bytes left cannot be met.
      // Checking before reserve keeps a short input from asking for a huge allocation.
      if (n > d.remaining()) Decoder::fail();
      c.parts.clear();  // a struct read into again must not keep an earlier content's parts
      c.parts.reserve(n);
      for (uint64_t i = 0; i < n; ++i) c.parts.emplace_back(d.varStringUtf8());
      break;
    }
    case kBinary: c.a = d.varBytes(); break;
    case kString: c.str = d.varString16(); break;
    case kEmbed: c.a = d.varStringUtf8(); break;
    case kFormat:
      c.a = d.varStringUtf8();
      c.b = d.varStringUtf8();
      break;
    case kType:
      // Capped before narrowing: 259 cast straight to uint8_t would become 3 and pass as a known
      // type.
      c.typeRef = uint8_t(std::min<uint64_t>(d.varUint(), 255));
      if (c.typeRef > 6) throw DecodeError("unknown type reference in update");
      if (c.typeRef == 3 || c.typeRef == 5) c.a = d.varStringUtf8();
      break;
    case kAny: {
      uint64_t n = d.varUint();
      if (n > d.remaining()) Decoder::fail();
      c.parts.clear();
      c.parts.reserve(n);
      for (uint64_t i = 0; i < n; ++i) c.parts.emplace_back(d.any());
      break;
    }
    case kDoc:
      c.a = d.varStringUtf8();
      c.b = d.any();
      break;
    default: throw DecodeError("unknown content type in update");
  }
}

void RStruct::write(Encoder& e, uint64_t offset) const {
  if (kind == kGC || kind == kSkip) {
    e.u8(kind);
    e.varUint(length - offset);
    return;
  }
  // A struct written from an offset is a later piece of the same run, so its origin is the unit
  // just before the cut: with clock 10 and offset 3, clock 12 of the same client.
  bool o = hasOrigin || offset > 0;
  // The low five bits are the content kind; 0x80, 0x40 and 0x20 announce origin, rightOrigin and
  // parentSub. 0x20 may be set with no name following, since readStruct looks at it only when both
  // origin bits are clear.
  uint8_t info = uint8_t((content.kind & 0x1f) | (o ? 0x80 : 0) | (hasRightOrigin ? 0x40 : 0) | (hasParentSub ? 0x20 : 0));
  e.u8(info);
  if (o) {
    ID org = offset > 0 ? ID{id.client, id.clock + offset - 1} : origin;
    e.varUint(org.client);
    e.varUint(org.clock);
  }
  if (hasRightOrigin) {
    e.varUint(rightOrigin.client);
    e.varUint(rightOrigin.clock);
  }
  if (!o && !hasRightOrigin) {
    if (parentKind == 1) {
      e.varUint(1);
      e.varString(parentKey);
    } else {
      e.varUint(0);
      e.varUint(parentId.client);
      e.varUint(parentId.clock);
    }
    if (hasParentSub) e.varString(parentSub);
  }
  content.write(e, offset);
}

void readStruct(Decoder& d, uint64_t client, uint64_t clock, RStruct& s) {
  uint8_t info = d.u8();
  s.id = {client, clock};
  // s may be reused, so the flags are cleared. The ids and names behind them are not, and mean
  // something only while their flag or parentKind says so.
  s.hasOrigin = s.hasRightOrigin = s.hasParentSub = false;
  s.parentKind = 0;
  // A skip is matched on the whole byte, a GC on the low five bits. A 10 in the low bits with a
  // flag set goes on as an item, and readContent refuses it.
  if (info == 10) {
    s.kind = kSkip;
    s.length = d.varUint();
  } else if ((info & 0x1f) == 0) {
    s.kind = kGC;
    s.length = d.varUint();
  } else {
    s.kind = kItem;
    if (info & 0x80) {
      s.hasOrigin = true;
      s.origin.client = d.varUint();
      s.origin.clock = d.varUint();
    }
    if (info & 0x40) {
      s.hasRightOrigin = true;
      s.rightOrigin.client = d.varUint();
      s.rightOrigin.clock = d.varUint();
    }
    if (!(info & 0xc0)) {
      if (d.varUint() == 1) {
        s.parentKind = 1;
        s.parentKey = d.varStringUtf8();
      } else {
        s.parentKind = 2;
        s.parentId.client = d.varUint();
        s.parentId.clock = d.varUint();
      }
      if (info & 0x20) {
        s.hasParentSub = true;
        s.parentSub = d.varStringUtf8();
      }
    }
    readContent(d, info, s.content);
    s.length = s.content.length();
    if (s.length == 0) throw DecodeError("empty item in update");
  }
  // Written as a subtraction so that an oversized sum is never formed. It holds clock + length at
  // or below kMaxSafe, which keeps the same subtraction from wrapping for the next struct.
  if (s.length > kMaxSafe - clock) Decoder::tooLarge();
}

std::vector<ClientStructs> readStructs(Decoder& d) {
  std::vector<ClientStructs> out;
  uint64_t numClients = d.varUint();
  if (numClients > d.remaining()) Decoder::fail();
  out.reserve(numClients);
  for (uint64_t ci = 0; ci < numClients; ++ci) {
    uint64_t n = d.varUint();
    if (n > d.remaining()) Decoder::fail();
    ClientStructs cs;
    cs.client = d.varUint();
    uint64_t clock = d.varUint();
    cs.structs.reserve(n);
    for (uint64_t i = 0; i < n; ++i) {
      // Built in place: a struct is large and moving it means moving every content member.
      RStruct& s = cs.structs.emplace_back();
      readStruct(d, cs.client, clock, s);
      clock += s.length;
    }
    out.push_back(std::move(cs));
  }
  return out;
}

namespace {
// Checks a content as readContent reads it, keeping nothing; returns its length.
uint64_t skipContent(Decoder& d, uint8_t info) {
  // The returned length must equal Content::length() for the same bytes, or scanStructs would give
  // later structs other clocks than readStructs does.
  switch (info & 0x1f) {
    case kDeleted: return d.varUint();
    case kJSON: {
      uint64_t n = d.varUint();
      if (n > d.remaining()) Decoder::fail();
      for (uint64_t i = 0; i < n; ++i) d.varStringUtf8();
      return n;
    }
    case kBinary: d.varBytes(); return 1;
    case kString: {
      auto v = d.varBytes();
      if (isAscii(v)) return v.size();
      if (!validUtf8(v)) throw DecodeError("invalid UTF-8 in update");
      // UTF-16 units: one per sequence start, two for four-byte sequences.
      uint64_t units = 0;
      // For "a€" plus U+1F600, 8 bytes, the lead bytes 0x61, 0xe2 and 0xf0 count 1, 1 and 2,
      // giving length 4.
      for (char c : v) units += ((uint8_t(c) & 0xc0) != 0x80) + (uint8_t(c) >= 0xf0);
      return units;
    }
    case kEmbed: d.varStringUtf8(); return 1;
    case kFormat:
      d.varStringUtf8();
      d.varStringUtf8();
      return 1;
    case kType: {
      uint64_t ref = d.varUint();
      if (ref > 6) throw DecodeError("unknown type reference in update");
      if (ref == 3 || ref == 5) d.varStringUtf8();
      return 1;
    }
    case kAny: {
      uint64_t n = d.varUint();
      if (n > d.remaining()) Decoder::fail();
      for (uint64_t i = 0; i < n; ++i) d.any();
      return n;
    }
    case kDoc:
      d.varStringUtf8();
      d.any();
      return 1;
    default: throw DecodeError("unknown content type in update");
  }
}

// Equality is refused too, as an item cannot refer to itself: at clock 5 the latest own reference
// is 4. References to other clients are not judged here.
void ownRefBackwards(uint64_t client, uint64_t refClient, uint64_t refClock, uint64_t clock) {
  // The reference library would fail halfway through integration otherwise.
  if (refClient == client && refClock >= clock) throw DecodeError("item refers to a later item of its own client");
}
}  // namespace

std::vector<ClientSection> scanStructs(Decoder& d) {
  std::vector<ClientSection> out;
  uint64_t numClients = d.varUint();
  if (numClients > d.remaining()) Decoder::fail();
  out.reserve(numClients);
  for (uint64_t ci = 0; ci < numClients; ++ci) {
    ClientSection& cs = out.emplace_back();
    cs.count = d.varUint();
    if (cs.count > d.remaining()) Decoder::fail();
    cs.client = d.varUint();
    cs.clock = d.varUint();
    // Taken after the section header, so a new Decoder placed here can call readStruct count
    // times, starting from clock. It points into the update, which must outlive the section.
    cs.begin = d.pos();
    uint64_t clock = cs.clock;
    for (uint64_t i = 0; i < cs.count; ++i) {
      uint8_t info = d.u8();
      uint64_t length;
      if (info == 10 || (info & 0x1f) == 0) {
        length = d.varUint();
      } else {
        if (info & 0x80) {
          // The client is read in its own statement because the evaluation order of call arguments
          // is unspecified, and it precedes the clock in the bytes.
          uint64_t c = d.varUint();
          ownRefBackwards(cs.client, c, d.varUint(), clock);
        }
        if (info & 0x40) {
          uint64_t c = d.varUint();
          ownRefBackwards(cs.client, c, d.varUint(), clock);
        }
        if (!(info & 0xc0)) {
          if (d.varUint() == 1) {
            d.varStringUtf8();
          } else {
            uint64_t c = d.varUint();
            ownRefBackwards(cs.client, c, d.varUint(), clock);
          }
          if (info & 0x20) d.varStringUtf8();
        }
        length = skipContent(d, info);
        if (length == 0) throw DecodeError("empty item in update");
      }
      if (length > kMaxSafe - clock) Decoder::tooLarge();
      clock += length;
    }
  }
  return out;
}

// ---- delete sets ----

std::vector<DeleteRange>& DeleteSet::get(uint64_t client) {
  // Adding a client can reallocate clients, so a reference returned earlier must not be used after
  // a get that adds another.
  for (auto& [c, v] : clients)
    if (c == client) return v;
  clients.emplace_back(client, std::vector<DeleteRange>{});
  return clients.back().second;
}

const std::vector<DeleteRange>* DeleteSet::find(uint64_t client) const {
  for (auto& [c, v] : clients)
    if (c == client) return &v;
  return nullptr;
}

void DeleteSet::sortAndMerge() {
  for (auto& [client, dels] : clients) {
    // Ranges read from an update, or deleted front to back, usually come in order already.
    auto byClock = [](const DeleteRange& a, const DeleteRange& b) { return a.clock < b.clock; };
    if (!std::is_sorted(dels.begin(), dels.end(), byClock)) std::stable_sort(dels.begin(), dels.end(), byClock);
    size_t i, j;
    // j counts the ranges kept so far, and dels[j - 1] is the one being extended. As clock and
    // length, {0,3}, {3,2}, {10,1} become {0,5}, {10,1}: touching ranges join, and the last one
    // moves down to index 1.
    for (i = 1, j = 1; i < dels.size(); ++i) {
      auto& left = dels[j - 1];
      auto& right = dels[i];
      if (left.clock + left.len >= right.clock) {
        // max matters when right lies inside left: {0,10} and {2,3} give max(10, 5), so the range
        // does not shrink.
        left.len = std::max(left.len, right.clock + right.len - left.clock);
      } else {
        if (j < i) dels[j] = right;
        ++j;
      }
    }
    // With no ranges j is still 1, and resize would add one that was never deleted.
    if (!dels.empty()) dels.resize(j);
  }
}

DeleteSet readDeleteSet(Decoder& d) {
  DeleteSet ds;
  uint64_t n = d.varUint();
  if (n > d.remaining()) Decoder::fail();
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t client = d.varUint();
    uint64_t m = d.varUint();
    if (m > d.remaining()) Decoder::fail();
    // Clients without ranges leave no entry, so empty() holds for a set that lists only such
    // clients. A client listed twice has its ranges gathered under one entry.
    if (m > 0) {
      auto& v = ds.get(client);
      for (uint64_t k = 0; k < m; ++k) {
        uint64_t clock = d.varUint();
        uint64_t len = d.varUint();
        if (len > kMaxSafe - clock) Decoder::tooLarge();
        v.push_back({clock, len});
      }
    }
  }
  return ds;
}

void writeDeleteSet(Encoder& e, const DeleteSet& ds) {
  std::vector<const std::pair<uint64_t, std::vector<DeleteRange>>*> order;
  for (auto& c : ds.clients) order.push_back(&c);
  // Higher client ids go first, as in encodeStateVectorMap. Sorting pointers leaves ds untouched
  // and copies no ranges. The ranges are written as they stand, so sortAndMerge must run earlier
  // if they are to be ordered and joined.
  std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->first > b->first; });
  e.varUint(order.size());
  for (auto* c : order) {
    e.varUint(c->first);
    e.varUint(c->second.size());
    for (auto& r : c->second) {
      e.varUint(r.clock);
      e.varUint(r.len);
    }
  }
}

DeleteSet mergeDeleteSets(const std::vector<DeleteSet>& dss) {
  // Clients in the order they first appear, each with its ranges in update order.
  DeleteSet merged;
  // Holds positions, not references, because merged.clients may move its elements as it grows.
  std::unordered_map<uint64_t, size_t> at;
  for (const DeleteSet& ds : dss)
    for (auto& [client, dels] : ds.clients) {
      auto [it, fresh] = at.try_emplace(client, merged.clients.size());
      if (fresh) merged.clients.emplace_back(client, std::vector<DeleteRange>{});
      auto& v = merged.clients[it->second].second;
      v.insert(v.end(), dels.begin(), dels.end());
    }
  merged.sortAndMerge();
  return merged;
}

std::map<uint64_t, uint64_t> decodeStateVector(ByteView sv) {
  std::map<uint64_t, uint64_t> m;
  Decoder d(sv);
  uint64_t n = d.varUint();
  if (n > d.remaining()) Decoder::fail();
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t client = d.varUint();
    uint64_t clock = d.varUint();
    m[client] = clock;
  }
  return m;
}

Bytes encodeStateVectorMap(const std::map<uint64_t, uint64_t>& sv) {
  Encoder e;
  e.varUint(sv.size());
  for (auto it = sv.rbegin(); it != sv.rend(); ++it) {
    e.varUint(it->first);
    e.varUint(it->second);
  }
  // buf is a member, so without the explicit move it would be copied.
  return std::move(e.buf);
}

// ---- readable values ----

namespace {
void renderAny(Decoder& d, std::string& out) {
  uint8_t t = d.u8();
  switch (t) {
    case 127: out += "undefined"; return;
    case 126: out += "null"; return;
    case 121: out += "false"; return;
    case 120: out += "true"; return;
    case 125: {
      uint8_t r = d.u8();
      // For 0xc1 0x01 the first byte gives 1, the sign and a continuation, and the second adds 1
      // << 6, so the text is "-65". The sign is kept apart from the magnitude, so negative zero
      // shows as "-0".
      uint64_t num = r & 0x3f;
      bool neg = r & 0x40;
      int shift = 6;
      while (r & 0x80) {
        r = d.u8();
        if (shift < 63) num |= uint64_t(r & 0x7f) << shift;
        shift += 7;
      }
      if (neg) out.push_back('-');
      out += std::to_string(num);
      return;
    }
    case 124: case 123: case 122: {
      auto b = d.bytes(t == 124 ? 4 : 8);
      uint64_t v = 0;
      for (char c : b) v = (v << 8) | uint8_t(c);
      char buf[64];
      if (t == 124) {
        uint32_t w = uint32_t(v);
        float f;
        std::memcpy(&f, &w, 4);
        // Nine significant digits tell any two floats apart, as seventeen do for doubles below, so
        // distinct finite values print differently.
        std::snprintf(buf, sizeof buf, "%.9g", double(f));
      } else if (t == 123) {
        double f;
        std::memcpy(&f, &v, 8);
        std::snprintf(buf, sizeof buf, "%.17g", f);
      } else {
        std::snprintf(buf, sizeof buf, "%lldn", static_cast<long long>(v));
      }
      out += buf;
      return;
    }
    case 119: out += jsQuote(d.varStringUtf8()); return;
    case 118: {
      uint64_t n = d.varUint();
      out.push_back('{');
      for (uint64_t i = 0; i < n; ++i) {
        if (i) out.push_back(',');
        out += jsQuote(d.varStringUtf8());
        out.push_back(':');
        renderAny(d, out);
      }
      out.push_back('}');
      return;
    }
    case 117: {
      uint64_t n = d.varUint();
      out.push_back('[');
      for (uint64_t i = 0; i < n; ++i) {
        if (i) out.push_back(',');
        renderAny(d, out);
      }
      out.push_back(']');
      return;
    }
    case 116: out += "<" + std::to_string(d.varBytes().size()) + " bytes>"; return;
    default: throw DecodeError("unknown value type in update");
  }
}
}  // namespace

std::string anyToText(std::string_view encoded) {
  Decoder d(reinterpret_cast<const uint8_t*>(encoded.data()), encoded.size());
  std::string out;
  renderAny(d, out);
  return out;
}

}  // namespace quorel::crdt
