/*
 * Turns start at login on and off by keeping one desktop entry file, and reads the setting back
 * from that file on each query instead of remembering it. entryPath gives the location that
 * isEnabled and setEnabled share; without a config folder both throw. Enabling rewrites the whole
 * file, so an off switch added by a settings tool disappears, and disabling deletes it.
 */
#include "apps/desktop/hostcore/desktop/autostart.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "apps/desktop/hostcore/app_paths.hpp"

namespace quorel::host {
namespace fs = std::filesystem;

namespace {
// Exec quoting: the argument in double quotes, with ", `, $ and \ escaped by a
// backslash; the file's own string escaping then doubles every backslash.
std::string quoteExec(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    // A dollar sign is stored as \\$: the file's string unescaping leaves \$, and the Exec
    // unquoting then leaves $.
    if (c == '"' || c == '`' || c == '$') out += "\\\\";
    // With the character itself, added below, this makes four backslashes, which the two layers
    // halve to two and then to one.
    if (c == '\\') out += "\\\\\\";
    out += c;
  }
  return out + "\"";
}
}  // namespace

Autostart::Autostart(std::optional<fs::path> configHome, fs::path executable)
    : configHome_(std::move(configHome)), executable_(std::move(executable)) {}

std::optional<fs::path> Autostart::entryPath() const {
  if (!configHome_) return std::nullopt;
  return *configHome_ / "autostart" / (std::string(kAppIdentifier) + ".desktop");
}

bool Autostart::isEnabled() const {
  auto p = entryPath();
  if (!p) throw std::runtime_error("Could not resolve the autostart folder");
  std::error_code ec;
  // A missing file leaves ec clear and means off; ec is set when the lookup itself failed, for
  // example in an unreadable folder.
  if (!fs::exists(*p, ec)) {
    if (ec) throw std::runtime_error("Could not read the autostart entry: " + ec.message());
    return false;
  }
  std::ifstream in(*p);
  if (!in) throw std::runtime_error("Could not read the autostart entry");
  std::string line;
  bool inEntry = false;
  while (std::getline(in, line)) {
    // The keys count only inside the main group, so Hidden=true under another header does not
    // switch the entry off.
    if (!line.empty() && line[0] == '[') inEntry = line == "[Desktop Entry]";
    if (!inEntry) continue;
    // An entry switched off by the desktop's own settings tool.
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
  }
  return true;
}

void Autostart::setEnabled(bool enable) const {
  auto p = entryPath();
  if (!p) throw std::runtime_error("Could not resolve the autostart folder");
  std::error_code ec;
  if (!enable) {
    // Removing a file that is not there leaves ec clear, so disabling twice succeeds.
    fs::remove(*p, ec);
    if (ec) throw std::runtime_error("Could not remove the autostart entry: " + ec.message());
    return;
  }
  fs::create_directories(p->parent_path(), ec);
  if (ec) throw std::runtime_error("Could not create the autostart folder: " + ec.message());
  std::ostringstream entry;
  entry << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Name=" << kProductName << "\n"
        << "Exec=" << quoteExec(executable_.string()) << "\n"
        << "Terminal=false\n"
        << "X-GNOME-Autostart-enabled=true\n";
  try {
    writeFileAtomically(*p, entry.str());
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Could not write the autostart entry: ") + e.what());
  }
}

}  // namespace quorel::host
