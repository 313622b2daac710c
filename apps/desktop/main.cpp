// quoreldocs: the desktop program, or with --serve the same interface and bridge for a
// browser on this machine.
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_paths.hpp"
#include "assets.hpp"
#include "autostart.hpp"
#include "browser_server.hpp"
#include "crash_hook.hpp"
#include "dispatcher.hpp"
#include "host_commands.hpp"
#include "host_services.hpp"
#include "native_log.hpp"
#ifdef QUOREL_WITH_DESKTOP
#include "shell.hpp"
#endif
#ifdef QUOREL_WITH_ENGINE
#include "core/bridge/bridge.hpp"
#include "core/bridge/engine.hpp"
#endif

namespace {

struct Options {
  bool serve = false;
  bool smokeTest = false;
  int port = 0;
  std::optional<std::string> dataDir;
};

void usage() {
  std::cerr << "usage: quoreldocs [--data-dir DIR] [--serve [--port N]]\n"
               "  --serve        serve the interface and its bridge on 127.0.0.1 for a browser\n"
               "  --port N       port for --serve (default: any free port)\n"
               "  --data-dir DIR application-data directory (also QUOREL_DATA_DIR)\n";
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* name) -> std::optional<std::string> {
      if (a.rfind(std::string(name) + "=", 0) == 0) return a.substr(std::strlen(name) + 1);
      if (a == name && i + 1 < argc) return std::string(argv[++i]);
      return std::nullopt;
    };
    if (a == "--serve") {
      o.serve = true;
    } else if (a == "--smoke-test") {
      o.smokeTest = true;
    } else if (a.rfind("--port", 0) == 0) {
      auto v = value("--port");
      if (!v) return std::nullopt;
      try {
        size_t used = 0;
        o.port = std::stoi(*v, &used);
        if (used != v->size() || o.port < 0 || o.port > 65535) return std::nullopt;
      } catch (...) {
        return std::nullopt;
      }
    } else if (a.rfind("--data-dir", 0) == 0) {
      auto v = value("--data-dir");
      if (!v || v->empty()) return std::nullopt;
      o.dataDir = *v;
    } else if (a == "--help" || a == "-h") {
      return std::nullopt;
    } else if (a.rfind("--", 0) == 0 && a.find('=') == std::string::npos && a.find("gtk") == std::string::npos &&
               a.find("display") == std::string::npos) {
      std::cerr << "quoreldocs: unknown option " << a << "\n";
      return std::nullopt;
    }
  }
  return o;
}

std::filesystem::path selfExecutable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path("quoreldocs") : p;
}

int serve(quorel::host::Dispatcher& dispatcher, int port) {
  using namespace quorel::host;
  // Stop cleanly on Ctrl-C / SIGTERM: block them here, wait for them on a thread.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  BrowserServer server(dispatcher, AssetTable::builtIn(), makeBridgeToken());
  try {
    server.bind(port);
  } catch (const std::exception& e) {
    std::cerr << "quoreldocs: " << e.what() << "\n";
    return 1;
  }
  std::cout << "QuorelDocs is serving its interface for a browser on this machine. Open:\n"
            << server.url() << "\n"
            << std::flush;
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&set, &sig);
    server.stop();
  });
  server.run();
  // run() also returns if listening failed; make sure the waiter can finish.
  pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quorel::host;
  auto opts = parse(argc, argv);
  if (!opts) {
    usage();
    return 2;
  }
  auto dataDir = resolveDataDir(opts->dataDir);
  if (dataDir) {
    std::error_code ec;
    std::filesystem::create_directories(*dataDir, ec);
  }
  NativeLog log(dataDir);
  if (log.path()) {
    log.compact();
    installCrashHook(log);
    log.append("info", "lifecycle", "Desktop runtime initialized");
  }

#ifdef QUOREL_DEV_MODE
  constexpr bool devMode = true;
#else
  constexpr bool devMode = false;
#endif
  Autostart autostart(resolveConfigHome(), selfExecutable());
  HostContext ctx;
  ctx.dataDir = dataDir;
  ctx.log = &log;
  ctx.autostart = &autostart;
  ctx.devMode = devMode;

  std::vector<std::string> definitions{std::string(hostCommandDefinitions())};
#ifdef QUOREL_WITH_ENGINE
  definitions.emplace_back(quorel::engine::engineCommandDefinitions());
  // Declared before the dispatcher so it outlives the handlers that reach it.
  std::unique_ptr<quorel::engine::Engine> engine;
#endif
  // Folder dialogs and keyring prompts can hold a worker for long; keep others free.
  Dispatcher dispatcher(definitions, 6);
  // Browser mode (tests, headless use) keeps secrets in memory, never in the keyring.
  HostServices services(dataDir, &log, dispatcher, opts->serve ? makeMemoryBackend() : makeLibsecretBackend());
  services.attach(ctx);
#ifdef QUOREL_WITH_DESKTOP
  if (!opts->serve) {
    ctx.pickFolderDialog = shellPickFolder;
    ctx.showMainWindow = shellPresentMainWindow;
  }
#endif
  registerHostCommands(dispatcher, ctx);
#ifdef QUOREL_WITH_ENGINE
  if (dataDir) {
    quorel::engine::EngineOptions engineOptions;
    engineOptions.dataDir = dataDir->string();
    engine = std::make_unique<quorel::engine::Engine>(engineOptions);
    quorel::engine::registerEngineCommands(dispatcher, *engine);
  }
#endif

  if (opts->serve) return serve(dispatcher, opts->port);
#ifdef QUOREL_WITH_DESKTOP
  ShellOptions shell;
  shell.dataDir = dataDir;
  shell.log = &log;
  shell.autostart = &autostart;
  shell.assets = &AssetTable::builtIn();
  shell.smokeTest = opts->smokeTest;
  return runDesktopShell(argc, argv, dispatcher, shell);
#else
  std::cerr << "quoreldocs: this build has no desktop window; use --serve\n";
  return 2;
#endif
}
