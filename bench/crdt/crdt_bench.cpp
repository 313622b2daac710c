// Native side of the CRDT benchmark; run.mjs drives it next to npm yjs (yjs_bench.mjs,
// same modes, same output). Each process times the first call (a fresh process, as a
// user meets it) and then WARM more calls; run.mjs starts several processes.
//   quorel_crdt_bench trace OPS [UPDATES TEXT_OUT WARM]
//       apply every edit, encode, load the encoded state into a fresh document and,
//       given UPDATES, integrate them one by one into a fresh document (remote edits)
//   quorel_crdt_bench merge UPDATES WARM N...   mergeUpdates of the first N updates
//   quorel_crdt_bench concurrent OPS_A OPS_B WARM  two clients edit apart, then exchange
// Prints one JSON line; any disagreement between the document's views exits 1.
// OPS files hold the edits as UTF-16 (written by run.mjs):
//   "QOPS", then per transaction: u32 patch count, per patch: u32 position,
//   u32 deleted units, u32 inserted units, the inserted UTF-16 units.
// UPDATES files: "QUPD", then per update: u32 length, the bytes.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "quorel/crdt.hpp"

using namespace quorel::crdt;
using Clock = std::chrono::steady_clock;

namespace {

struct Patch {
  uint32_t pos, del;
  std::u16string ins;
};
using Txn = std::vector<Patch>;

[[noreturn]] void die(const std::string& msg, int code = 1) {
  std::cerr << msg << "\n";
  std::exit(code);
}

std::vector<uint8_t> readFile(const char* path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) die(std::string(path) + ": cannot read", 2);
  return {(std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>()};
}

struct In {
  const std::vector<uint8_t>& b;
  const char* path;
  size_t p;
  uint32_t u32() {
    if (p + 4 > b.size()) die(std::string(path) + ": truncated", 2);
    uint32_t v = b[p] | (b[p + 1] << 8) | (b[p + 2] << 16) | (uint32_t(b[p + 3]) << 24);
    p += 4;
    return v;
  }
  void need(size_t n) {
    if (n > b.size() - p) die(std::string(path) + ": truncated", 2);
  }
};

std::vector<Txn> readOps(const char* path) {
  auto b = readFile(path);
  if (b.size() < 4 || std::string(b.begin(), b.begin() + 4) != "QOPS") die(std::string(path) + ": not an ops file", 2);
  In in{b, path, 4};
  std::vector<Txn> txns;
  while (in.p < b.size()) {
    Txn t(in.u32());
    for (auto& pa : t) {
      pa.pos = in.u32();
      pa.del = in.u32();
      uint32_t n = in.u32();
      in.need(size_t(n) * 2);
      pa.ins.resize(n);
      for (uint32_t i = 0; i < n; ++i, in.p += 2) pa.ins[i] = char16_t(b[in.p] | (b[in.p + 1] << 8));
    }
    txns.push_back(std::move(t));
  }
  return txns;
}

std::vector<Bytes> readUpdates(const char* path) {
  auto b = readFile(path);
  if (b.size() < 4 || std::string(b.begin(), b.begin() + 4) != "QUPD") die(std::string(path) + ": not an updates file", 2);
  In in{b, path, 4};
  std::vector<Bytes> out;
  while (in.p < b.size()) {
    uint32_t n = in.u32();
    in.need(n);
    out.emplace_back(b.begin() + long(in.p), b.begin() + long(in.p + n));
    in.p += n;
  }
  return out;
}

double ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

void applyAll(Doc& d, const std::vector<Txn>& txns) {
  Text t = d.getText("content");
  for (const auto& txn : txns) {
    if (txn.size() == 1) {
      const Patch& p = txn[0];
      if (p.del) t.remove(p.pos, p.del);
      if (!p.ins.empty()) t.insert(p.pos, p.ins);
    } else {
      Doc::Batch batch(d);
      for (const auto& p : txn) {
        if (p.del) t.remove(p.pos, p.del);
        if (!p.ins.empty()) t.insert(p.pos, p.ins);
      }
    }
  }
}

// FNV-1a, to show that both sides wrote the same bytes.
std::string digest(const Bytes& b) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (uint8_t c : b) h = (h ^ c) * 0x100000001b3ULL;
  char buf[20];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

// Bytes the allocator has handed out and not taken back: what a document costs
// above the process's baseline.
long long heapInUse() {
  struct mallinfo2 mi = mallinfo2();
  return static_cast<long long>(mi.uordblks + mi.hblkhd);
}

std::string list(const std::vector<double>& v) {
  std::string s = "[";
  char buf[32];
  for (size_t i = 0; i < v.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%s%.3f", i ? "," : "", v[i]);
    s += buf;
  }
  return s + "]";
}

void writeText(const char* path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
  if (!f) die(std::string(path) + ": cannot write", 2);
}

int trace(int argc, char** argv) {
  auto txns = readOps(argv[2]);
  std::vector<Bytes> updates;
  const char* textOut = nullptr;
  int warm = 2;
  if (argc == 6) {
    if (std::string(argv[3]) != "-") updates = readUpdates(argv[3]);
    textOut = argv[4];
    warm = std::atoi(argv[5]);
  }
  std::vector<double> apply, encode, load, remote;
  Bytes update, remoteState;
  std::string text;
  long long memEdit = 0, memLoad = 0, memRemote = 0;
  for (int r = 0; r <= warm; ++r) {
    {
      long long base = heapInUse();
      Doc d(1);
      auto t0 = Clock::now();
      applyAll(d, txns);
      auto t1 = Clock::now();
      Bytes u = d.encodeStateAsUpdate();
      auto t2 = Clock::now();
      apply.push_back(ms(t0, t1));
      encode.push_back(ms(t1, t2));
      if (r == 0) {
        memEdit = heapInUse() - base - static_cast<long long>(u.capacity());
        text = d.getText("content").toString();
        update = std::move(u);
      } else if (u != update) {
        die("the same edits encoded differently in two runs");
      }
    }
    {
      long long base = heapInUse();
      auto t0 = Clock::now();
      Doc d(2);
      d.applyUpdate(update);
      auto t1 = Clock::now();
      load.push_back(ms(t0, t1));
      if (r == 0) memLoad = heapInUse() - base;
      if (d.getText("content").toString() != text) die("the loaded text differs from the edited text");
    }
    if (!updates.empty()) {
      long long base = heapInUse();
      auto t0 = Clock::now();
      Doc d(2);
      for (const Bytes& u : updates) d.applyUpdate(u);
      auto t1 = Clock::now();
      remote.push_back(ms(t0, t1));
      if (r == 0) memRemote = heapInUse() - base;
      if (d.getText("content").toString() != text) die("the text integrated from remote updates differs from the edited text");
      Bytes s = d.encodeStateAsUpdate();
      if (r == 0) remoteState = std::move(s);
      else if (s != remoteState) die("the same remote updates encoded differently in two runs");
    }
  }
  if (textOut) writeText(textOut, text);
  std::printf(
      "{\"apply_ms\":%s,\"encode_ms\":%s,\"load_ms\":%s,\"remote_ms\":%s,\"size\":%zu,\"digest\":\"%s\","
      "\"remote_digest\":\"%s\",\"mem_edit\":%lld,\"mem_load\":%lld,\"mem_remote\":%lld,\"text_len\":%zu}\n",
      list(apply).c_str(), list(encode).c_str(), list(load).c_str(), list(remote).c_str(), update.size(),
      digest(update).c_str(), remoteState.empty() ? "" : digest(remoteState).c_str(), memEdit, memLoad, memRemote,
      text.size());
  return 0;
}

int merge(int argc, char** argv) {
  auto updates = readUpdates(argv[2]);
  int warm = std::atoi(argv[3]);
  std::string out = "{";
  for (int a = 4; a < argc; ++a) {
    size_t n = std::strtoul(argv[a], nullptr, 10);
    if (n == 0 || n > updates.size()) die("merge: " + std::to_string(n) + " updates asked, " + std::to_string(updates.size()) + " given", 2);
    std::vector<Bytes> part(updates.begin(), updates.begin() + long(n));
    std::vector<double> times;
    Bytes merged;
    // Only the first count's first call is a fresh process's first call.
    for (int r = 0; r <= warm; ++r) {
      auto t0 = Clock::now();
      Bytes m = mergeUpdates(part);
      auto t1 = Clock::now();
      times.push_back(ms(t0, t1));
      if (r == 0) merged = std::move(m);
      else if (m != merged) die("the same updates merged differently in two runs");
    }
    // A merge must hold what applying the updates one by one holds.
    Doc one(7), all(8);
    for (const Bytes& u : part) one.applyUpdate(u);
    all.applyUpdate(merged);
    if (one.getText("content").toString() != all.getText("content").toString() ||
        one.encodeStateAsUpdate() != all.encodeStateAsUpdate())
      die("merging " + std::to_string(n) + " updates lost or changed content");
    out += (a == 4 ? "\"" : ",\"") + std::to_string(n) + "\":{\"ms\":" + list(times) + ",\"size\":" +
           std::to_string(merged.size()) + ",\"digest\":\"" + digest(merged) + "\"}";
  }
  std::printf("%s}\n", out.c_str());
  return 0;
}

int concurrent(char** argv) {
  auto a = readOps(argv[2]), b = readOps(argv[3]);
  int warm = std::atoi(argv[4]);
  std::vector<double> apply, exchange;
  Bytes merged;
  std::string text;
  for (int r = 0; r <= warm; ++r) {
    Doc da(1), db(2);
    auto t0 = Clock::now();
    applyAll(da, a);
    applyAll(db, b);
    auto t1 = Clock::now();
    Bytes ua = da.encodeStateAsUpdate(), ub = db.encodeStateAsUpdate();
    da.applyUpdate(ub);
    db.applyUpdate(ua);
    auto t2 = Clock::now();
    apply.push_back(ms(t0, t1));
    exchange.push_back(ms(t1, t2));
    std::string ta = da.getText("content").toString();
    if (ta != db.getText("content").toString()) die("the two clients did not converge");
    if (r == 0) {
      merged = da.encodeStateAsUpdate();
      text = std::move(ta);
    }
  }
  std::printf("{\"apply_ms\":%s,\"merge_ms\":%s,\"size\":%zu,\"digest\":\"%s\",\"text_len\":%zu}\n", list(apply).c_str(),
              list(exchange).c_str(), merged.size(), digest(merged).c_str(), text.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "trace" && (argc == 3 || argc == 6)) return trace(argc, argv);
    if (mode == "merge" && argc >= 5) return merge(argc, argv);
    if (mode == "concurrent" && argc == 5) return concurrent(argv);
  } catch (const std::exception& e) {
    die(mode + ": " + e.what());
  }
  std::cerr << "usage: quorel_crdt_bench trace OPS [UPDATES|- TEXT_OUT WARM] | merge UPDATES WARM N... | concurrent OPS_A OPS_B WARM\n";
  return 2;
}
