/*
 * Remembers size, position and mode of each window under its label in one JSON file. load reads
 * the file into state_, restoreFor turns an entry into checked values, and save merges the current
 * geometry into state_ and writes it all back. load has to run before the first save, or the
 * entries of other windows on disk would be overwritten. Without a data directory nothing is read
 * or written.
 */
#include "apps/desktop/hostcore/desktop/window_state.hpp"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>

namespace quorel::host {
namespace fs = std::filesystem;

namespace {

std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The file is ours but may have been edited or damaged: only whole numbers count, and
// they are brought into the range X11 can show (a window of 2^40 pixels or at -1e12
// would otherwise be asked of the window system).
std::optional<int> intField(const Json& entry, const char* key, std::int64_t lo, std::int64_t hi) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_number_integer()) return std::nullopt;
  // Clamping comes before the narrowing to int, so a width of 2^40 becomes 32767 and a width of 0
  // becomes 1.
  return static_cast<int>(std::clamp(it->get<std::int64_t>(), lo, hi));
}

constexpr std::int64_t kMaxExtent = 32767;

}  // namespace

WindowStateFile::WindowStateFile(std::optional<fs::path> dataDir, Env& env) : env_(env) {
  if (dataDir) path_ = *dataDir / kWindowStateFile;
}

void WindowStateFile::load() {
  if (!path_) return;
  Json j = parseJsonOrDiscarded(readText(*path_));
  // A missing, damaged or non-object file starts as an empty object, because save stores entries
  // by label.
  state_ = j.is_object() ? std::move(j) : Json::object();
}

WindowRestore WindowStateFile::restoreFor(const std::string& label) const {
  WindowRestore r;
  auto it = state_.find(label);
  if (it == state_.end() || !it->is_object()) return r;
  const Json& e = *it;
  auto w = intField(e, "width", 1, kMaxExtent), h = intField(e, "height", 1, kMaxExtent);
  // Width and height count only as a pair, and so do x and y; a lone value is ignored.
  if (w && h) r.size = {*w, *h};
  auto x = intField(e, "x", -kMaxExtent - 1, kMaxExtent), y = intField(e, "y", -kMaxExtent - 1, kMaxExtent);
  if (x && y) r.position = {*x, *y};
  auto flag = [&](const char* key) -> std::optional<bool> {
    auto f = e.find(key);
    if (f == e.end() || !f->is_boolean()) return std::nullopt;
    return f->get<bool>();
  };
  r.maximized = flag("maximized").value_or(false);
  r.fullscreen = flag("fullscreen").value_or(false);
  r.decorated = flag("decorated");
  return r;
}

bool WindowStateFile::save(const std::string& label, const WindowGeometry& now) {
  if (!path_) return false;
  Json entry = state_.contains(label) && state_[label].is_object() ? state_[label] : Json::object();
  // A maximized or fullscreen window keeps its earlier normal bounds: after 1200x800, maximizing
  // to 1920x1080 leaves 1200x800 stored for the way back.
  if (!now.maximized && !now.fullscreen) {
    entry["width"] = now.width;
    entry["height"] = now.height;
    entry["x"] = now.x;
    entry["y"] = now.y;
  }
  entry["maximized"] = now.maximized;
  entry["visible"] = now.visible;
  entry["decorated"] = now.decorated;
  entry["fullscreen"] = now.fullscreen;
  state_[label] = std::move(entry);
  std::string text = state_.dump(2);
  // Compared with the file and not with the earlier state_, so a file deleted or edited meanwhile
  // is written again. False means nothing was written.
  if (readText(*path_) == text) return false;
  writeFileAtomically(env_, *path_, text);
  return true;
}

}  // namespace quorel::host
