// quoreldocs: the desktop program, or with --serve the same interface and bridge for a
// browser on this machine.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apps/desktop/hostcore/app_paths.hpp"
#include "apps/desktop/hostcore/serving/assets.hpp"
#include "apps/desktop/hostcore/desktop/autostart.hpp"
#include "apps/desktop/hostcore/serving/browser_server.hpp"
#include "apps/desktop/hostcore/log/crash_hook.hpp"
#include "core/bridge/dispatcher.hpp"
#include "apps/desktop/hostcore/host_commands.hpp"
#include "apps/desktop/hostcore/host_services.hpp"
#include "apps/desktop/hostcore/log/native_log.hpp"
#ifdef QUOREL_WITH_DESKTOP
#include "shell.hpp"
#endif
#ifdef QUOREL_WITH_ENGINE
#include "core/bridge/bridge.hpp"
#include "core/cloud/client.hpp"
#include "core/engine/engine.hpp"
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

// Stop signals (SIGTERM, SIGINT). They are blocked in every thread we start, but
// libraries start threads of their own (JavaScriptCore does before main), and the kernel
// may hand a signal to any thread that does not block it: so the default action, which
// would end the process mid-write with status 143, is replaced at once by a handler that
// only writes the signal's number to a pipe. Browser mode reads the pipe; the GTK shell
// hands the signals to its main loop and also reads what arrived before it took over.
int gStopPipe[2] = {-1, -1};

void onStopSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  (void)!::write(gStopPipe[1], &b, 1);
  errno = saved;
}

void catchStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (::pipe2(gStopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    gStopPipe[0] = gStopPipe[1] = -1;
    return;
  }
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

// Waits for a byte on the stop pipe: the signal's number, or 0 when woken to finish.
int waitForStopSignal() {
  pollfd p{gStopPipe[0], POLLIN, 0};
  for (;;) {
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return 0;
    unsigned char b = 0;
    ssize_t n = ::read(gStopPipe[0], &b, 1);
    if (n == 1) return b;
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return 0;
  }
}

int serve(quorel::Dispatcher& dispatcher, int port, const quorel::host::NativeLog& log) {
  using namespace quorel;
  using namespace quorel::host;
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
  if (gStopPipe[0] < 0) {  // no pipe, no handler: the signals keep their default action
    server.run();
    return 0;
  }
  // Stop cleanly on Ctrl-C / SIGTERM: one thread waits for them and stops the server.
  std::thread waiter([&] {
    // Some thread must take the signals: without a window no library thread does, so
    // this one unblocks them (the handler only writes to the pipe it reads).
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    int sig = waitForStopSignal();
    if (sig != 0)
      log.append("info", "lifecycle", std::string("Desktop runtime stopping on ") + (sig == SIGTERM ? "SIGTERM" : "SIGINT"));
    server.stop();
  });
  server.run();
  // run() also returns if listening failed; wake the waiter so it can finish.
  unsigned char done = 0;
  (void)!::write(gStopPipe[1], &done, 1);
  waiter.join();
  return 0;
}

#ifdef QUOREL_WITH_DESKTOP
// The window's module, from beside the program; null (with the reason printed) when it
// cannot be loaded.
const quorel::host::ShellEntry* loadShell() {
  const auto path = selfExecutable().parent_path() / kShellModuleFile;
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    std::cerr << "quoreldocs: cannot load the desktop window (" << ::dlerror() << "); run with --serve for browser mode\n";
    return nullptr;
  }
  auto entry = reinterpret_cast<decltype(&quorel_shell_entry)>(::dlsym(module, "quorel_shell_entry"));
  if (entry == nullptr) {
    std::cerr << "quoreldocs: " << path << " is not the desktop window's module\n";
    return nullptr;
  }
  return entry();
}
#endif

}  // namespace

int main(int argc, char** argv) {
  using namespace quorel;
  using namespace quorel::host;
  // Before any thread of ours exists, so they all inherit the mask.
  catchStopSignals();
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
  for (auto& table : quorel::engine::engineCommandTables()) definitions.push_back(std::move(table));
  // Declared before the dispatcher so it outlives the handlers that reach it.
  std::unique_ptr<quorel::engine::Engine> engine;
#endif
  // Declared before the dispatcher: on the way out the dispatcher lets the calls in
  // progress finish (a write completes), and those calls still use the services.
  std::unique_ptr<HostServices> services;
  // Folder dialogs and keyring prompts can hold a worker for long; keep others free.
  Dispatcher dispatcher(definitions, 6);
  // Browser mode (tests, headless use) keeps secrets in memory, never in the keyring.
  services = std::make_unique<HostServices>(dataDir, &log, dispatcher,
                                            opts->serve ? makeMemoryBackend() : makeLibsecretBackend());
  services->attach(ctx);
#ifdef QUOREL_WITH_DESKTOP
  const ShellEntry* shellEntry = opts->serve ? nullptr : loadShell();
  if (!opts->serve && shellEntry == nullptr) return 1;
  if (shellEntry) {
    ctx.pickFolderDialog = shellEntry->pickFolder;
    ctx.showMainWindow = shellEntry->presentMainWindow;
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

  int status = 2;
  if (opts->serve) {
    status = serve(dispatcher, opts->port, log);
  } else {
#ifdef QUOREL_WITH_DESKTOP
    ShellOptions shell;
    shell.dataDir = dataDir;
    shell.log = &log;
    shell.autostart = &autostart;
    shell.assets = &AssetTable::builtIn();
    shell.smokeTest = opts->smokeTest;
    shell.stopSignalFd = gStopPipe[0];
    status = shellEntry->run(argc, argv, dispatcher, shell);
#else
    std::cerr << "quoreldocs: this build has no desktop window; use --serve\n";
#endif
  }
#ifdef QUOREL_WITH_ENGINE
  // The cloud client saves the remembered sign-in through the host's commands: it lets go
  // of them (and waits for a save in progress) before the dispatcher goes.
  if (engine) engine->cloud().disconnectHost();
#endif
  // Watchers report into the dispatcher, which goes first.
  services->watchers.stopAll();
  if (log.path()) log.append("info", "lifecycle", "Desktop runtime stopped");
  return status;
}
