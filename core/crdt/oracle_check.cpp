// Compares the native codec with the results npm yjs produced for the same
// inputs (tools/oracles/yjs_cases.mjs), byte for byte, and writes sessions
// edited natively for yjs to check in turn (tools/oracles/yjs_check_native.mjs).
// Usage: quorel_crdt_oracle_check CASES.jsonl NATIVE_OUT.jsonl
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "quorel/crdt.hpp"

using namespace quorel::crdt;
using json = nlohmann::ordered_json;

namespace {

// Replays recorded checks and tallies how many outputs match. main reads one JSON case per line
// and hands it to runCase, which decodes the base64 inputs, calls the codec and passes result and
// expected value to expectBytes or expectText. Both add to the shared counters `passed` and
// `failed`, which decide the exit status. Afterwards nativeSession runs seeded random edits across
// several documents, checks that they converge, and returns the updates and final state for the
// second output file.
Bytes unb64(const std::string& s) {
  static int8_t table[256];
  static bool init = false;
  if (!init) {
    std::fill(std::begin(table), std::end(table), int8_t(-1));
    const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) table[uint8_t(a[i])] = int8_t(i);
    init = true;
  }
  Bytes out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = table[uint8_t(c)];
    // Characters outside the alphabet map to -1 and are skipped, which covers the `=` padding and
    // line breaks.
    if (v < 0) continue;
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // The cast keeps the low byte only, so older bits still in `acc` do no harm. `TQ==` gives
      // the 12 bits 010011 010000: one byte 0x4D goes out and the 4 spare bits are dropped.
      out.push_back(uint8_t(acc >> bits));
    }
  }
  return out;
}

std::string b64(const Bytes& b) {
  const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < b.size(); i += 3) {
    uint32_t v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    out += a[v >> 18], out += a[(v >> 12) & 63], out += a[(v >> 6) & 63], out += a[v & 63];
  }
  if (i + 1 == b.size()) {
    uint32_t v = b[i] << 16;
    out += a[v >> 18], out += a[(v >> 12) & 63], out += "==";
  } else if (i + 2 == b.size()) {
    uint32_t v = (b[i] << 16) | (b[i + 1] << 8);
    out += a[v >> 18], out += a[(v >> 12) & 63], out += a[(v >> 6) & 63], out += '=';
  }
  return out;
}

int passed = 0, failed = 0;

void expectBytes(const Bytes& got, const Bytes& want, const std::string& what) {
  if (got == want) {
    ++passed;
    return;
  }
  ++failed;
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  std::cerr << "FAIL " << what << ": " << got.size() << " bytes, yjs wrote " << want.size() << ", first difference at " << at << "\n";
  // Full listings are printed for the first three failures only, so one widespread difference does
  // not flood the output. State vectors come through here too and need not decode as updates, so a
  // throw from dumpUpdate is reported, not passed on.
  if (failed <= 3) {
    try {
      std::cerr << "--- native\n" << dumpUpdate(got) << "--- yjs\n" << dumpUpdate(want);
    } catch (const std::exception& e) {
      std::cerr << "(not an update: " << e.what() << ")\n";
    }
  }
}

void expectText(const std::string& got, const std::string& want, const std::string& what) {
  if (got == want) {
    ++passed;
    return;
  }
  ++failed;
  std::cerr << "FAIL " << what << ": text differs\n  native: " << got << "\n  yjs:    " << want << "\n";
}

// Runs each check of one session under its own try, so an exception counts as one failure and the
// next check still runs. The label made of seed, index and kind identifies a failing check in the
// output.
void runCase(const json& c) {
  const std::string seed = "seed " + std::to_string(c["seed"].get<int>());
  int n = 0;
  for (const auto& ch : c["checks"]) {
    const std::string kind = ch["kind"];
    const std::string what = seed + " check " + std::to_string(n++) + " (" + kind + ")";
    try {
      if (kind == "merge") {
        std::vector<Bytes> in;
        for (const auto& s : ch["in"]) in.push_back(unb64(s));
        expectBytes(mergeUpdates(in), unb64(ch["out"]), what);
      } else if (kind == "sv") {
        expectBytes(encodeStateVectorFromUpdate(unb64(ch["in"])), unb64(ch["out"]), what);
      } else if (kind == "diff") {
        expectBytes(diffUpdate(unb64(ch["in"]), unb64(ch["sv"])), unb64(ch["out"]), what);
      } else if (kind == "roundtrip") {
        Bytes in = unb64(ch["in"]);
        Doc d(424242);
        d.applyUpdate(in);
        expectBytes(d.encodeStateAsUpdate(), in, what);
      } else if (kind == "apply") {
        // One document lives through all steps, so parts left pending by one update can be
        // completed by a later one. Steps without `state` are applied but not compared.
        Doc d(424242, ch["gc"].get<bool>());
        int step = 0;
        for (const auto& st : ch["steps"]) {
          d.applyUpdate(unb64(st["update"]));
          std::string sw = what + " step " + std::to_string(step++);
          if (st.contains("state")) {
            expectBytes(d.encodeStateAsUpdate(), unb64(st["state"]), sw + " state");
            expectBytes(d.encodeStateVector(), unb64(st["sv"]), sw + " state vector");
            expectText(d.getText("content").toString(), st["text"], sw + " text");
            expectBytes(d.encodeStateAsUpdate(unb64(st["diffSv"])), unb64(st["diff"]), sw + " state since vector");
          }
        }
      }
    } catch (const std::exception& e) {
      ++failed;
      std::cerr << "FAIL " << what << ": " << e.what() << "\n";
    }
  }
}

// Native editing sessions: several documents edit and exchange updates out of order.
json nativeSession(int seed) {
  std::mt19937_64 rng(uint64_t(seed) * 0x9e3779b97f4a7c15ULL);
  auto rnd = [&](uint64_t n) { return n == 0 ? 0 : rng() % n; };
  static const std::u16string pool[] = {u"a", u"b", u"c", u" ", u"\n", u"é", u"中", u"😀", u"👍🏽", u"z"};
  auto randStr = [&](int max) {
    std::u16string s;
    // Joins 1 to `max` pool entries, not code units: the emoji take two or four UTF-16 units, so
    // the string can be longer than `max`.
    for (int i = 1 + int(rnd(max)); i > 0; --i) s += pool[rnd(10)];
    return s;
  };
  const int nDocs = 2 + int(rnd(2));
  std::vector<std::unique_ptr<Doc>> docs;
  // Ids lie 37 apart, so documents of one session never start with the same one; seed 1 gives 101,
  // 138 and perhaps 175.
  for (int i = 0; i < nDocs; ++i) docs.push_back(std::make_unique<Doc>(uint64_t(100 + i * 37 + seed)));
  struct Upd {
    int from;
    Bytes u;
  };
  std::vector<Upd> log;
  std::vector<std::vector<bool>> got(nDocs);
  const int steps = 40 + int(rnd(80));
  for (int s = 0; s < steps; ++s) {
    int i = int(rnd(nDocs));
    Doc& d = *docs[i];
    Text t = d.getText("content");
    // Taken before the edit, so that encoding against it below yields the structs the edit added.
    Bytes before = d.encodeStateVector();
    uint64_t x = rnd(100);
    if (x < 55) {
      t.insert(rnd(t.length() + 1), randStr(6));
    } else if (x < 75 && t.length() > 0) {
      uint64_t at = rnd(t.length());
      // Never reaches past the end: with length 10 and `at` 8 the bound is min(5, 2), so 1 or 2
      // units go.
      t.remove(at, 1 + rnd(std::min<uint64_t>(5, t.length() - at)));
    } else if (x < 88) {
      std::u16string v = t.toString16();
      if (!v.empty()) v.erase(rnd(v.size()), rnd(4));
      v.insert(rnd(v.size() + 1), randStr(4));
      t.replace(v);
    } else {
      // Exchange step: each foreign update not yet delivered is applied with a chance of one half,
      // so later updates can arrive before the ones they build on. `got[i]` grows on demand
      // because `log` keeps growing.
      for (size_t k = 0; k < log.size(); ++k) {
        if (log[k].from == i || (got[i].size() > k && got[i][k])) continue;
        if (rnd(2)) continue;
        d.applyUpdate(log[k].u);
        if (got[i].size() <= k) got[i].resize(k + 1);
        got[i][k] = true;
      }
      continue;
    }
    Bytes u = d.encodeStateAsUpdate(before);
    log.push_back({i, u});
  }
  json updates = json::array();
  for (auto& l : log) updates.push_back(b64(l.u));
  // Everyone gets everything; all must converge.
  for (int i = 0; i < nDocs; ++i)
    for (auto& l : log) docs[i]->applyUpdate(l.u);
  std::string text = docs[0]->getText("content").toString();
  for (int i = 1; i < nDocs; ++i) expectText(docs[i]->getText("content").toString(), text, "native seed " + std::to_string(seed) + " convergence");
  // A document without edits of its own, fed in log order, must reach the same text; its state is
  // the one exported.
  Doc fresh(424242);
  for (auto& l : log) fresh.applyUpdate(l.u);
  expectText(fresh.getText("content").toString(), text, "native seed " + std::to_string(seed) + " fresh");
  return json{{"seed", seed}, {"updates", updates}, {"text", text}, {"state", b64(fresh.encodeStateAsUpdate())}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: quorel_crdt_oracle_check CASES.jsonl NATIVE_OUT.jsonl\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 2;
  }
  std::string line;
  int cases = 0;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    runCase(json::parse(line));
    ++cases;
  }
  std::ofstream out(argv[2]);
  for (int seed = 1; seed <= 30; ++seed) out << nativeSession(seed).dump() << "\n";
  std::cout << cases << " yjs sessions compared\n";
  std::cout << passed << " passed, " << failed << " failed\n";
  // An empty case file must not count as success, hence the check on `cases`.
  return failed == 0 && cases > 0 ? 0 : 1;
}
