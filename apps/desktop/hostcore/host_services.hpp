#pragma once
// The host's folder access, secure store, links and sign-in listener, built once at
// start-up and shared by the host_ commands and the engine.
#include <filesystem>
#include <memory>
#include <optional>

#include "apps/desktop/hostcore/files/folder_roots.hpp"
#include "apps/desktop/hostcore/files/folder_watcher.hpp"
#include "apps/desktop/hostcore/desktop/links.hpp"
#include "apps/desktop/hostcore/signin/oauth_listener.hpp"
#include "apps/desktop/hostcore/files/rooted_fs.hpp"
#include "apps/desktop/hostcore/secrets/secure_store.hpp"

namespace quorel {
class Dispatcher;
}

namespace quorel::host {

class NativeLog;
struct HostContext;

class HostServices {
 public:
  struct Options {
    LinkLauncher launcher = LinkLauncher::system();
    FolderWatcher::Timing watcherTiming{};
    OAuthCallbackListeners::Options oauth{};
  };
  // Loads the approved roots from dataDir; events go out through `dispatcher`, which
  // must outlive these services.
  HostServices(const std::optional<std::filesystem::path>& dataDir, const NativeLog* log, Dispatcher& dispatcher,
               std::unique_ptr<SecureStoreBackend> secureBackend, Options options);
  HostServices(const std::optional<std::filesystem::path>& dataDir, const NativeLog* log, Dispatcher& dispatcher,
               std::unique_ptr<SecureStoreBackend> secureBackend)
      : HostServices(dataDir, log, dispatcher, std::move(secureBackend), Options{}) {}

  // Points the context at these services and its secure-store flag at the probe.
  void attach(HostContext& context);

  AllowedFolderRootsState roots;
  RootedFileSystem files;
  FolderWatcherState watchers;
  SecureStore secureStore;
  Links links;
  OAuthCallbackListeners oauth;

 private:
  const NativeLog* log_;
  const HostContext* context_ = nullptr;
};

// The host_ commands of these services; called by registerHostCommands.
void registerServiceCommands(Dispatcher& dispatcher, const HostContext& context);

}  // namespace quorel::host
