// quorel-ydoc: inspect and repair merge-state files (Yjs updates, format v1).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "quorel/crdt.hpp"

using namespace quorel::crdt;

namespace {

// Runs one command over the named files, collecting its result in `out` and writing it to stdout
// at the very end, so a command that throws prints no partial result. InputError stands for bad
// input tied to a file: readFile throws it for unreadable files, and `checked` turns a DecodeError
// into one that carries the path. main maps it to exit status 2, the same as wrong usage, and
// other exceptions to 1.
struct InputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

Bytes readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw InputError(path + ": cannot read file (" + std::strerror(errno) + ")");
  Bytes b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) throw InputError(path + ": read error");
  return b;
}

int usage() {
  std::cerr << "usage: quorel-ydoc merge FILE...\n"
               "       quorel-ydoc diff UPDATE STATE_VECTOR\n"
               "       quorel-ydoc state-vector UPDATE\n"
               "       quorel-ydoc text UPDATE NAME\n"
               "       quorel-ydoc dump UPDATE\n";
  return 2;
}

template <class F>
auto checked(const std::string& path, F&& f) {
  try {
    return f();
  } catch (const DecodeError& e) {
    throw InputError(path + ": not a valid update: " + e.what());
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  const std::string cmd = args[0];
  std::string out;
  try {
    if (cmd == "merge" && args.size() >= 2) {
      std::vector<Bytes> updates;
      for (size_t i = 1; i < args.size(); ++i) {
        updates.push_back(readFile(args[i]));
        // Each file is validated on its own, since a decoding error from mergeUpdates would not
        // tell which one was bad.
        checked(args[i], [&] { validateUpdate(updates.back()); return 0; });
      }
      Bytes m = mergeUpdates(updates);
      out.assign(m.begin(), m.end());
    } else if (cmd == "diff" && args.size() == 3) {
      Bytes u = readFile(args[1]), sv = readFile(args[2]);
      checked(args[1], [&] { validateUpdate(u); return 0; });
      try {
        // Called for its decoding alone; the listing is dropped.
        dumpStateVector(sv);
      } catch (const DecodeError& e) {
        throw InputError(args[2] + ": not a valid state vector: " + e.what());
      }
      Bytes d = diffUpdate(u, sv);
      out.assign(d.begin(), d.end());
    } else if (cmd == "state-vector" && args.size() == 2) {
      Bytes u = readFile(args[1]);
      Bytes sv = checked(args[1], [&] { return encodeStateVectorFromUpdate(u); });
      out.assign(sv.begin(), sv.end());
    } else if (cmd == "text" && args.size() == 3) {
      Bytes u = readFile(args[1]);
      Doc doc(0);
      checked(args[1], [&] { doc.applyUpdate(u); return 0; });
      // getText creates a root that the update lacks, so an unknown name prints nothing and still
      // exits with 0.
      out = doc.getText(args[2]).toString();
    } else if (cmd == "dump" && args.size() == 2) {
      Bytes u = readFile(args[1]);
      out = checked(args[1], [&] { return dumpUpdate(u); });
    } else {
      return usage();
    }
  } catch (const InputError& e) {
    // This handler has to stand before the one for std::exception, which would catch InputError as
    // well.
    std::cerr << "quorel-ydoc: " << e.what() << "\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "quorel-ydoc: " << e.what() << "\n";
    return 1;
  }
  // Written by length, since encoded updates can hold zero bytes.
  std::fwrite(out.data(), 1, out.size(), stdout);
  // Output may sit in the stdio buffer until now, so a write error such as a full disk may show up
  // only at this flush.
  if (std::fflush(stdout) != 0) {
    std::cerr << "quorel-ydoc: cannot write output\n";
    return 1;
  }
  return 0;
}
