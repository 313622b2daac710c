#pragma once
// The store's commands on the dispatcher (commands.json beside this file).
#include <functional>
#include <string>

namespace quorel {
class Dispatcher;
}

namespace quorel::store {

class AttachmentCache;
class LocalStore;
class SessionStorage;
class SettingsStore;

struct StoreServices {
  std::function<SettingsStore&()> settings;
  std::function<SessionStorage&()> session;
  std::function<AttachmentCache&()> attachments;
  // Throws the open error while the local database is unavailable.
  std::function<LocalStore&()> store;
  std::string dataDir;
};

void registerStoreCommands(Dispatcher& d, const StoreServices& s);

}  // namespace quorel::store
