#pragma once
// Registers the host's own commands on the dispatcher.
#include <filesystem>
#include <functional>
#include <optional>

namespace quorel::host {

class Dispatcher;
class NativeLog;
class Autostart;

struct HostContext {
  std::optional<std::filesystem::path> dataDir;
  const NativeLog* log = nullptr;
  const Autostart* autostart = nullptr;
  bool devMode = false;
  // Whether the credential store works on this machine; false until one is wired in.
  std::function<bool()> secureStoreSupported = [] { return false; };
};

// The context must outlive the dispatcher.
void registerHostCommands(Dispatcher& dispatcher, const HostContext& context);

}  // namespace quorel::host
