// Packs the interface's build output into the asset blob linked into the executable.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "apps/desktop/hostcore/serving/assets.hpp"

// Builds the blob in memory, writes it to a temporary beside the output and renames it, so a
// packing failure leaves an earlier output alone.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: quorel-pack-assets DIST_DIR OUTPUT\n";
    return 2;
  }
  try {
    std::string blob = quorel::host::packAssetDirectory(argv[1]);
    std::string tmp = std::string(argv[2]) + ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out.write(blob.data(), static_cast<std::streamsize>(blob.size()));
      if (!out) throw std::runtime_error("cannot write " + tmp);
    }
    // The inner scope has already destroyed the stream, so the file is closed before it is
    // renamed.
    std::filesystem::rename(tmp, argv[2]);
  } catch (const std::exception& e) {
    std::cerr << "quorel-pack-assets: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
