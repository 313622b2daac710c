// Native side of the CRDT benchmark; run.mjs drives it next to npm yjs.
//   quorel_crdt_bench trace OPS      apply every edit, encode, load; prints one JSON line
//   quorel_crdt_bench concurrent A B two clients edit apart, then merge
// OPS files hold the edits as UTF-16 (written by run.mjs):
//   "QOPS", then per transaction: u32 patch count, per patch: u32 position,
//   u32 deleted units, u32 inserted units, the inserted UTF-16 units.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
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

std::vector<Txn> readOps(const char* path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (b.size() < 4 || std::string(b.begin(), b.begin() + 4) != "QOPS") {
    std::cerr << path << ": not an ops file\n";
    std::exit(2);
  }
  size_t p = 4;
  auto u32 = [&] {
    if (p + 4 > b.size()) {
      std::cerr << path << ": truncated\n";
      std::exit(2);
    }
    uint32_t v = b[p] | (b[p + 1] << 8) | (b[p + 2] << 16) | (uint32_t(b[p + 3]) << 24);
    p += 4;
    return v;
  };
  std::vector<Txn> txns;
  while (p < b.size()) {
    Txn t(u32());
    for (auto& pa : t) {
      pa.pos = u32();
      pa.del = u32();
      uint32_t n = u32();
      pa.ins.resize(n);
      for (uint32_t i = 0; i < n; ++i, p += 2) pa.ins[i] = char16_t(b[p] | (b[p + 1] << 8));
    }
    txns.push_back(std::move(t));
  }
  return txns;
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

long peakKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

std::string jsonEsc(const std::string& s) {
  std::string o;
  for (char c : s) {
    if (c == '"' || c == '\\') o += '\\';
    o += c;
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "trace" && argc == 3) {
    auto txns = readOps(argv[2]);
    const int runs = 3;
    double apply = 1e18, encode = 1e18, load = 1e18;
    Bytes update;
    std::string text;
    for (int r = 0; r < runs; ++r) {
      Doc d(1);
      auto t0 = Clock::now();
      applyAll(d, txns);
      auto t1 = Clock::now();
      update = d.encodeStateAsUpdate();
      auto t2 = Clock::now();
      apply = std::min(apply, ms(t0, t1));
      encode = std::min(encode, ms(t1, t2));
      if (r == 0) text = d.getText("content").toString();
    }
    for (int r = 0; r < runs; ++r) {
      auto t0 = Clock::now();
      Doc d(2);
      d.applyUpdate(update);
      auto t1 = Clock::now();
      load = std::min(load, ms(t0, t1));
      if (r == 0 && d.getText("content").toString() != text) {
        std::cerr << "loaded text differs from the edited text\n";
        return 1;
      }
    }
    std::printf("{\"apply_ms\":%.3f,\"encode_ms\":%.3f,\"size\":%zu,\"load_ms\":%.3f,\"peak_kib\":%ld,\"text_len\":%zu,\"digest\":\"%s\"}\n",
                apply, encode, update.size(), load, peakKiB(), text.size(), digest(update).c_str());
    return 0;
  }
  if (mode == "concurrent" && argc == 4) {
    auto a = readOps(argv[2]), b = readOps(argv[3]);
    Doc da(1), db(2);
    auto t0 = Clock::now();
    applyAll(da, a);
    applyAll(db, b);
    auto t1 = Clock::now();
    Bytes ua = da.encodeStateAsUpdate(), ub = db.encodeStateAsUpdate();
    da.applyUpdate(ub);
    db.applyUpdate(ua);
    auto t2 = Clock::now();
    std::string ta = da.getText("content").toString();
    if (ta != db.getText("content").toString()) {
      std::cerr << "the two clients did not converge\n";
      return 1;
    }
    Bytes merged = da.encodeStateAsUpdate();
    std::printf("{\"apply_ms\":%.3f,\"merge_ms\":%.3f,\"size\":%zu,\"peak_kib\":%ld,\"text\":\"%s\",\"digest\":\"%s\"}\n", ms(t0, t1),
                ms(t1, t2), merged.size(), peakKiB(), jsonEsc(std::to_string(ta.size())).c_str(), digest(merged).c_str());
    return 0;
  }
  std::cerr << "usage: quorel_crdt_bench trace OPS | concurrent OPS_A OPS_B\n";
  return 2;
}
