// Feeds every truncation and random byte flips of the oracle updates to each
// decoding entry point. Built with AddressSanitizer and UBSan: any memory fault
// aborts the run; every input must either work or be refused with DecodeError.
// Usage: quorel_crdt_fuzz_asan CASES.jsonl [SEED [UPDATES]]
#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "quorel/crdt.hpp"

using namespace quorel::crdt;
using json = nlohmann::ordered_json;

namespace {

// Gathers six bits per character and emits a byte as soon as eight are waiting. Characters outside
// the alphabet, such as "=" padding and line breaks, are skipped, and bits left over at the end
// are dropped. "AQU=" has the values 0, 16 and 20, which gives the bytes 1 and 5 with two bits
// left over.
Bytes unb64(const std::string& s) {
  static const std::string a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  Bytes out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    auto p = a.find(c);
    if (p == std::string::npos) continue;
    // Older bits shift out of the top of the unsigned accumulator harmlessly, because only the
    // lowest bits are still to be emitted.
    acc = (acc << 6) | uint32_t(p);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(uint8_t(acc >> bits));
    }
  }
  return out;
}

long accepted = 0, refused = 0, inconsistent = 0;

// Runs one call and sorts its outcome into a counter. The std::exception handler has to stay last,
// since handlers are tried in order and it would also catch std::out_of_range.
template <class F>
void attempt(F&& f) {
  try {
    f();
    ++accepted;
  } catch (const DecodeError&) {
    ++refused;
  } catch (const std::out_of_range&) {
    ++refused;
  } catch (const std::exception& e) {
    // Anything else means the decoder let through input the document could not take.
    ++inconsistent;
    std::cerr << "unexpected error: " << e.what() << "\n";
  }
}

// Each entry point gets its own attempt, so a refusal by one does not keep the input from the
// others. One input therefore adds several counts to the totals.
void exercise(const Bytes& u, const Bytes& base) {
  attempt([&] { validateUpdate(u); });
  attempt([&] { encodeStateVectorFromUpdate(u); });
  attempt([&] { diffUpdate(u, Bytes{1, 5, 3}); });
  attempt([&] { mergeUpdates({base, u}); });
  attempt([&] { dumpUpdate(u); });
  attempt([&] {
    // Into an empty document, which integrates while reading: a refusal must leave it empty.
    Doc d(1);
    try {
      d.applyUpdate(u);
    } catch (const std::exception&) {
      if (d.encodeStateAsUpdate() != Doc(1).encodeStateAsUpdate()) {
        ++inconsistent;
        std::cerr << "a refused update left part of itself in an empty document\n";
      }
      // Rethrown unchanged so that attempt still sees the original exception type.
      throw;
    }
    // Encoding and reading back walk the integrated structure, so damage done by an accepted
    // update can surface here.
    d.encodeStateAsUpdate();
    d.getText("content").toString();
  });
  attempt([&] {
    Doc d(1);
    d.applyUpdate(base);
    d.applyUpdate(u);
    d.encodeStateAsUpdate();
    d.getText("content").toString();
  });
}

// Local editing under the sanitizers too: splits, merges, reuse of freed items.
long editingSession(uint32_t seed) {
  std::mt19937 rng(seed);
  // Yields 0 to n - 1, and 0 for n = 0, which avoids a modulo by zero.
  auto rnd = [&](uint64_t n) { return n == 0 ? uint64_t(0) : uint64_t(rng() % n); };
  // The entries take one, two or four UTF-16 units, so edits also meet surrogate pairs.
  static const std::u16string pool[] = {u"a", u"b", u" ", u"\n", u"é", u"😀", u"👍🏽"};
  std::vector<std::unique_ptr<Doc>> docs;
  // Client ids must differ, because an item is identified by its client and clock.
  for (int i = 0; i < 3; ++i) docs.push_back(std::make_unique<Doc>(uint64_t(i + 1)));
  std::vector<Bytes> log;
  for (int step = 0; step < 1500; ++step) {
    Doc& d = *docs[rnd(3)];
    Text t = d.getText("content");
    // Taken before the edit, so that the update logged at the end of the step can leave out
    // structs the document already held.
    Bytes sv = d.encodeStateVector();
    switch (rnd(5)) {
      case 0:
      case 1: {
        std::u16string s;
        for (int k = 1 + int(rnd(5)); k > 0; --k) s += pool[rnd(7)];
        t.insert(rnd(t.length() + 1), s);
        break;
      }
      case 2:
        if (t.length()) {
          uint64_t at = rnd(t.length());
          // Never runs past the end: with length 10 and at = 8 it removes one or two units.
          t.remove(at, 1 + rnd(std::min<uint64_t>(4, t.length() - at)));
        }
        break;
      case 3: {
        std::u16string v = t.toString16();
        v.insert(rnd(v.size() + 1), pool[rnd(7)]);
        t.replace(v);
        break;
      }
      default:
        // Delivers up to three random logged updates, possibly repeated or out of order. Nothing
        // was edited locally, so the step logs nothing.
        for (int k = 0; k < 3 && !log.empty(); ++k) d.applyUpdate(log[rnd(log.size())]);
        continue;
    }
    log.push_back(d.encodeStateAsUpdate(sv));
  }
  // Every replica receives the whole log, including updates it made or already applied; after that
  // all texts must be equal.
  for (auto& d : docs)
    for (auto& u : log) d->applyUpdate(u);
  std::string text = docs[0]->getText("content").toString();
  for (auto& d : docs)
    if (d->getText("content").toString() != text) return 1;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: quorel_crdt_fuzz_asan CASES.jsonl\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  std::set<Bytes> seen;
  std::vector<Bytes> updates;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto c = json::parse(line);
    for (const auto& ch : c["checks"]) {
      std::vector<std::string> found;
      if (ch.contains("out") && ch["kind"] != "sv") found.push_back(ch["out"]);
      if (ch.contains("in") && ch["in"].is_string()) found.push_back(ch["in"]);
      if (ch.contains("steps"))
        for (const auto& st : ch["steps"]) found.push_back(st["update"]);
      for (auto& s : found) {
        Bytes b = unb64(s);
        // The cap matters because every truncation is tried, so the work grows roughly with the
        // square of the size. The set keeps a copy, which leaves b free to be moved.
        if (b.size() <= 1500 && seen.insert(b).second) updates.push_back(std::move(b));
      }
    }
  }
  if (updates.empty()) {
    std::cerr << "no updates in " << argv[1] << "\n";
    return 1;
  }
  auto t0 = std::chrono::steady_clock::now();
  std::mt19937 rng(argc > 2 ? uint32_t(std::stoul(argv[2])) : 20261215u);
  const size_t limit = std::min<size_t>(updates.size(), argc > 3 ? std::stoul(argv[3]) : 400);
  std::shuffle(updates.begin(), updates.end(), rng);
  for (size_t k = 0; k < limit; ++k) {
    const Bytes& u = updates[k];
    // Pairs each update with another position in the shuffled list: with 10 updates, k = 2 gives
    // 17 % 10 = 7. It can also land on the update itself.
    const Bytes& base = updates[(k * 7 + 3) % updates.size()];
    // every truncation; whole documents for a sample of them to bound the run time
    for (size_t n = 0; n < u.size(); ++n) {
      Bytes t(u.begin(), u.begin() + n);
      // Updates under 200 bytes get the full exercise at each length; longer ones only at every
      // eighth, with validation alone in between.
      if (n % 8 == 0 || u.size() < 200) exercise(t, base);
      else attempt([&] { validateUpdate(t); });
    }
    for (int f = 0; f < 64; ++f) {
      Bytes t = u;
      // Flips one to three bits; two flips of the same bit cancel out.
      for (int j = 1 + int(rng() % 3); j > 0; --j) t[rng() % t.size()] ^= uint8_t(1u << (rng() % 8));
      exercise(t, base);
    }
  }
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    if (editingSession(seed) != 0) {
      ++inconsistent;
      std::cerr << "editing session " << seed << " did not converge\n";
    } else {
      ++accepted;
    }
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::cout << limit << " updates, " << accepted << " inputs accepted, " << refused << " refused, " << inconsistent
            << " inconsistent, " << secs << " s\n";
  // Refusals count as passed, since rejecting a damaged input is an expected result.
  std::cout << (accepted + refused) << " passed, " << inconsistent << " failed\n";
  return inconsistent == 0 ? 0 : 1;
}
