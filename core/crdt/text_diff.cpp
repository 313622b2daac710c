// Character diff used to turn "set the text to X" into the smallest runs of
// deletes and inserts, so that two peers' edits of one base merge as a real
// three-way merge instead of one replacing the other.
#include <algorithm>
#include <vector>

#include "quorel/crdt.hpp"

namespace quorel::crdt {

namespace {

// Code points with their UTF-16 start offsets, so edits never split a surrogate pair.
struct Units {
  std::vector<uint32_t> cp;
  std::vector<uint32_t> at;  // size cp.size() + 1
};

Units units(std::u16string_view s) {
  Units u;
  u.cp.reserve(s.size());
  u.at.reserve(s.size() + 1);
  for (size_t i = 0; i < s.size();) {
    u.at.push_back(uint32_t(i));
    char16_t c = s[i];
    if (c >= 0xd800 && c <= 0xdbff && i + 1 < s.size() && s[i + 1] >= 0xdc00 && s[i + 1] <= 0xdfff) {
      u.cp.push_back(0x10000 + ((uint32_t(c) - 0xd800) << 10) + (s[i + 1] - 0xdc00));
      i += 2;
    } else {
      u.cp.push_back(c);
      i += 1;
    }
  }
  u.at.push_back(uint32_t(s.size()));
  return u;
}

// Beyond this many differing code points the middle is replaced as one run;
// the Myers trace grows with the square of the distance.
constexpr int64_t kMaxDistance = 2000;

}  // namespace

std::vector<TextEdit> diffText(std::u16string_view from, std::u16string_view to) {
  Units a = units(from), b = units(to);
  size_t n = a.cp.size(), m = b.cp.size();
  size_t pre = 0;
  while (pre < n && pre < m && a.cp[pre] == b.cp[pre]) ++pre;
  size_t suf = 0;
  while (suf < n - pre && suf < m - pre && a.cp[n - 1 - suf] == b.cp[m - 1 - suf]) ++suf;
  const int64_t N = int64_t(n - pre - suf), M = int64_t(m - pre - suf);
  std::vector<TextEdit> out;
  if (N == 0 && M == 0) return out;

  // ops over the trimmed middle: 0 equal, 1 delete (from a), 2 insert (from b)
  std::vector<uint8_t> ops;
  auto A = [&](int64_t i) { return a.cp[pre + size_t(i)]; };
  auto B = [&](int64_t j) { return b.cp[pre + size_t(j)]; };
  bool solved = false;
  if (N > 0 && M > 0) {
    const int64_t maxD = std::min<int64_t>(N + M, kMaxDistance);
    const int64_t off = maxD + 1;
    std::vector<int32_t> v(size_t(2 * maxD + 3), 0);
    std::vector<std::vector<int32_t>> trace;
    int64_t found = -1;
    for (int64_t d = 0; d <= maxD && found < 0; ++d) {
      trace.emplace_back(v.begin() + (off - d - 1), v.begin() + (off + d + 2));
      for (int64_t k = -d; k <= d; k += 2) {
        int64_t x;
        if (k == -d || (k != d && v[size_t(off + k - 1)] < v[size_t(off + k + 1)])) x = v[size_t(off + k + 1)];
        else x = v[size_t(off + k - 1)] + 1;
        int64_t y = x - k;
        while (x < N && y < M && A(x) == B(y)) ++x, ++y;
        v[size_t(off + k)] = int32_t(x);
        if (x >= N && y >= M) {
          found = d;
          break;
        }
      }
    }
    if (found >= 0) {
      solved = true;
      int64_t x = N, y = M;
      std::vector<uint8_t> rev;
      for (int64_t d = found; d > 0; --d) {
        const auto& pv = trace[size_t(d)];  // v before step d, window [-d-1, d+1]
        auto at = [&](int64_t k) { return int64_t(pv[size_t(k + d + 1)]); };
        int64_t k = x - y;
        int64_t pk = (k == -d || (k != d && at(k - 1) < at(k + 1))) ? k + 1 : k - 1;
        int64_t px = at(pk), py = px - pk;
        while (x > px && y > py) rev.push_back(0), --x, --y;
        if (x == px) rev.push_back(2), --y;
        else rev.push_back(1), --x;
      }
      while (x > 0 && y > 0) rev.push_back(0), --x, --y;
      ops.assign(rev.rbegin(), rev.rend());
    }
  }
  if (!solved) {
    ops.assign(size_t(N), 1);
    ops.insert(ops.end(), size_t(M), 2);
  }

  size_t i = pre, j = pre;  // code point positions in a, b
  size_t k = 0;
  while (k < ops.size()) {
    if (ops[k] == 0) {
      ++i, ++j, ++k;
      continue;
    }
    TextEdit e;
    e.position = a.at[i];
    size_t di = i, dj = j;
    while (k < ops.size() && ops[k] != 0) {
      if (ops[k] == 1) ++i;
      else ++j;
      ++k;
    }
    e.deleteCount = a.at[i] - a.at[di];
    e.insert = std::u16string(to.substr(b.at[dj], b.at[j] - b.at[dj]));
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace quorel::crdt
