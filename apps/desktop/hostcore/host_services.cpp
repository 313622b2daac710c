/*
 * Builds the host's services around one set of approved folder roots and exposes them as
 * dispatcher commands. Calls come in through handlers that unpack JSON arguments, call a service
 * and pack the result, while watcher and sign-in callbacks go out as named dispatcher events. The
 * expected order is construct, attach to the context, then register the commands, since
 * registration takes the services from the context.
 */
#include "apps/desktop/hostcore/host_services.hpp"

#include <nlohmann/json.hpp>

#include "core/bridge/dispatcher.hpp"
#include "apps/desktop/hostcore/host_commands.hpp"
#include "apps/desktop/hostcore/log/native_log.hpp"

namespace quorel::host {

namespace {

Json optText(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Expects integers from 0 to 255. Narrowing to char keeps the bit pattern, so 255 is stored as the
// byte 0xFF; an element that is not a number makes get throw.
std::string bytesFromJson(const Json& arr) {
  std::string out;
  out.reserve(arr.size());
  for (const auto& b : arr) out.push_back(static_cast<char>(b.get<int>()));
  return out;
}

// The byte array as JSON text, written directly: a JSON value per byte would cost
// dozens of bytes of memory for each byte of the file.
std::string bytesToJsonText(const std::string& bytes) {
  std::string out;
  // The worst case is three digits and a comma per byte, plus the two brackets, so the string
  // never has to grow. Three bytes reserve 14 characters, and 0, 123, 255 use 11 of them.
  out.reserve(bytes.size() * 4 + 2);
  out += '[';
  char digits[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Goes through unsigned char because plain char may be signed, which would turn bytes from 128
    // up into huge values.
    unsigned v = static_cast<unsigned char>(bytes[i]);
    if (i > 0) out += ',';
    int n = 0;
    // JSON forbids leading zeros, so higher digits are written only when the value reaches them: 7
    // gives "7", while 105 gives 1, then 105 / 10 % 10 = 0, then 5.
    if (v >= 100) digits[n++] = static_cast<char>('0' + v / 100);
    if (v >= 10) digits[n++] = static_cast<char>('0' + v / 10 % 10);
    digits[n++] = static_cast<char>('0' + v % 10);
    out.append(digits, static_cast<size_t>(n));
  }
  out += ']';
  return out;
}

// Missing, null and wrongly typed values all come back as nullopt, so callers cannot tell them
// apart.
std::optional<std::string> optionalString(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// Members are built in their declaration order, so roots has to stay declared ahead of files,
// watchers and links, which are all constructed from it. The callbacks keep a reference to the
// dispatcher and use it whenever an event fires.
HostServices::HostServices(const std::optional<std::filesystem::path>& dataDir, const NativeLog* log,
                           Dispatcher& dispatcher, std::unique_ptr<SecureStoreBackend> secureBackend, Options options)
    : roots(SensitiveFolders::fromEnvironment(dataDir), log),
      files(roots),
      watchers(roots, log,
               FolderWatcherState::Sink{
                   [&dispatcher](const std::string& id, const FolderSyncChange& c) {
                     Json p;
                     p["workspaceId"] = id;
                     p["kind"] = c.kind;
                     p["action"] = c.action;
                     p["objectId"] = optText(c.objectId);
                     p["relativePath"] = optText(c.relativePath);
                     dispatcher.emit("quorel-folder-sync-change", p);
                   },
                   [&dispatcher](const std::string& id, const std::string& error, const std::string& folder) {
                     Json p;
                     p["workspaceId"] = id;
                     p["error"] = error;
                     p["folderPath"] = folder;
                     dispatcher.emit("quorel-folder-sync-error", p);
                   }},
               options.watcherTiming),
      secureStore(std::move(secureBackend), log),
      links(roots, log, std::move(options.launcher)),
      oauth(
          log,
          [&dispatcher](const OAuthCallback& cb) {
            Json p;
            p["provider"] = cb.provider;
            p["state"] = optText(cb.state);
            p["code"] = optText(cb.code);
            p["error"] = optText(cb.error);
            p["errorDescription"] = optText(cb.errorDescription);
            dispatcher.emit("quorel-desktop-oauth-callback", p);
          },
          [this] {
            // context_ stays null until attach runs, and showMainWindow may be unset; in both
            // cases the request to show the window does nothing.
            if (context_ && context_->showMainWindow) context_->showMainWindow();
          },
          options.oauth),
      log_(log) {
  roots.load(dataDir);
  links.ownDataDir = dataDir;
}

// Links both ways: the services keep a pointer to the context, and the context gets a pointer and
// a probe that captures this. Neither side may be used through the other once that one is
// destroyed.
void HostServices::attach(HostContext& context) {
  context_ = &context;
  context.services = this;
  context.secureStoreSupported = [this] { return secureStore.supported(); };
}

void registerServiceCommands(Dispatcher& d, const HostContext& ctx) {
  // Requires a non-null services pointer. It and the log are fixed here for the handlers, so
  // changing those context fields later has no effect on them, whereas the folder dialog is looked
  // up on each pick.
  HostServices& s = *ctx.services;
  const NativeLog* log = ctx.log;

  // --- approved roots ---
  d.on("host_pick_folder", [&s, &ctx, log](const Json&) -> Json {
    if (log) log->append("info", "folder-picker", "Opening folder picker");
    std::optional<std::string> chosen = ctx.pickFolderDialog ? ctx.pickFolderDialog() : std::nullopt;
    if (!chosen) {
      if (log) log->append("info", "folder-picker", "Folder picker cancelled");
      return nullptr;
    }
    if (s.roots.approveFromPicker(*chosen)) {
      if (log) log->append("info", "folder-picker", "Folder picker approved root", *chosen);
    } else if (log) {
      log->append("warn", "folder-picker", "Folder picker returned an inaccessible root", *chosen);
    }
    // The path goes back exactly as the dialog gave it even when approval failed; the caller sees
    // no difference, and only the log records the refusal.
    return *chosen;
  });
  d.on("host_register_allowed_folder_root", [&s](const Json& a) -> Json {
    s.roots.registerRoot(a.at("path").get<std::string>());
    return nullptr;
  });
  d.on("host_probe_directory_access", [&s](const Json& a) -> Json {
    s.files.probeDirectoryAccess(a.at("path").get<std::string>());
    return nullptr;
  });

  // --- file commands ---
  d.on("host_path_kind", [&s](const Json& a) -> Json { return s.files.pathKind(a.at("path").get<std::string>()); });
  d.on("host_ensure_dir", [&s](const Json& a) -> Json {
    s.files.ensureDir(a.at("path").get<std::string>());
    return nullptr;
  });
  d.on("host_read_dir_entries", [&s](const Json& a) -> Json {
    Json out = Json::array();
    for (const auto& e : s.files.readDirEntries(a.at("path").get<std::string>())) {
      Json entry;
      entry["name"] = e.name;
      entry["kind"] = e.kind;
      out.push_back(std::move(entry));
    }
    return out;
  });
  // Registered as raw because the handler returns finished JSON text; an ordinary Json result
  // would encode that text again as a quoted string.
  d.onRaw("host_read_file_bytes",
          [&s](const Json& a) { return bytesToJsonText(s.files.readFileBytes(a.at("path").get<std::string>())); });
  d.on("host_write_file_bytes", [&s](const Json& a) -> Json {
    s.files.writeFileBytes(a.at("path").get<std::string>(), bytesFromJson(a.at("bytes")));
    return nullptr;
  });
  d.on("host_remove_path", [&s](const Json& a) -> Json {
    auto r = a.find("recursive");
    // Only an explicit true makes the removal recursive; a missing, null or non-boolean value
    // counts as false.
    s.files.removePath(a.at("path").get<std::string>(), r != a.end() && r->is_boolean() && r->get<bool>());
    return nullptr;
  });

  // --- watcher ---
  d.on("host_start_folder_watcher", [&s](const Json& a) -> Json {
    s.watchers.start(a.at("workspaceId").get<std::string>(), a.at("folderPath").get<std::string>());
    return nullptr;
  });
  d.on("host_stop_folder_watcher", [&s](const Json& a) -> Json {
    s.watchers.stop(a.at("workspaceId").get<std::string>());
    return nullptr;
  });

  // --- secure store ---
  d.on("host_secure_store_supported", [&s](const Json&) -> Json { return s.secureStore.supported(); });
  // A key with no stored value is answered with null.
  d.on("host_secure_store_get", [&s](const Json& a) -> Json { return optText(s.secureStore.get(a.at("key").get<std::string>())); });
  d.on("host_secure_store_set", [&s](const Json& a) -> Json {
    s.secureStore.set(a.at("key").get<std::string>(), a.at("value").get<std::string>());
    return nullptr;
  });
  d.on("host_secure_store_delete", [&s](const Json& a) -> Json {
    s.secureStore.remove(a.at("key").get<std::string>());
    return nullptr;
  });

  // --- links ---
  d.on("host_list_installed_browsers", [&s](const Json&) -> Json {
    Json out = Json::array();
    for (const auto& b : s.links.listInstalledBrowsers()) {
      Json r;
      r["id"] = b.id;
      r["label"] = b.label;
      r["open_with"] = b.openWith;
      out.push_back(std::move(r));
    }
    return out;
  });
  d.on("host_open_external_url", [&s](const Json& a) -> Json {
    // The app argument is optional; without a string there, nullopt is passed on.
    s.links.openExternalUrl(a.at("url").get<std::string>(), optionalString(a, "app"));
    return nullptr;
  });
  d.on("host_open_path_in_file_manager", [&s](const Json& a) -> Json {
    s.links.openPathInFileManager(a.at("path").get<std::string>());
    return nullptr;
  });

  // --- sign-in listener ---
  d.on("host_start_desktop_oauth_callback",
       [&s](const Json& a) -> Json { return s.oauth.start(a.at("provider").get<std::string>()); });
}

}  // namespace quorel::host
