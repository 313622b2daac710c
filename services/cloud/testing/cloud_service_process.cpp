/*
 * Runs the cloud service binary as a child process for tests. The constructor settles the folders
 * and launch() forks, then waits for the line on the child's standard output that names the port.
 * stop() ends and reaps the child, and restart() launches again on the same data folder. outbox()
 * reads files straight from that folder, without asking the service.
 */
#include "services/cloud/testing/cloud_service_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

namespace quorel::cloud {
namespace fs = std::filesystem;

// The environment variable wins over the compiled-in path and is read again at each launch.
const char* cloudBinaryPath() {
  if (const char* env = std::getenv("QUOREL_CLOUD_BINARY")) return env;
  return QUOREL_CLOUD_BINARY;
}

namespace {
std::string randomHex(std::size_t n) {
  std::random_device rd;
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(d[rd() % 16]);
  return s;
}
}  // namespace

CloudServiceProcess::CloudServiceProcess() : CloudServiceProcess(Options{}) {}

// Only a folder made here is deleted by the destructor; a given dataDir stays. The faults token is
// made once, so it survives restart().
CloudServiceProcess::CloudServiceProcess(Options options) : options_(std::move(options)) {
  if (options_.dataDir.empty()) {
    char tmpl[] = "/tmp/quorel-cloud-test-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    ownsRoot_ = true;
    dataDir_ = root_ + "/data";
  } else {
    dataDir_ = options_.dataDir;
    root_ = fs::path(dataDir_).parent_path().string();
  }
  if (options_.faults) faultsToken_ = randomHex(32);
  launch();
}

CloudServiceProcess::~CloudServiceProcess() {
  stop();
  if (ownsRoot_) {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
}

void CloudServiceProcess::launch() {
  // Port 0 lets the system pick a free port, so it can differ after each launch.
  std::vector<std::string> args = {cloudBinaryPath(), "--data", dataDir_, "--port", "0", "--threads", "8"};
  if (options_.testIdp) args.push_back("--test-idp");
  if (!faultsToken_.empty()) {
    args.push_back("--faults");
    args.push_back(faultsToken_);
  }
  if (!options_.configJson.empty()) {
    const auto path = root_ + "/config.json";
    std::ofstream(path) << options_.configJson;
    args.push_back("--config");
    args.push_back(path);
  }
  for (const auto& a : options_.extraArgs) args.push_back(a);

  int out[2];
  // O_CLOEXEC closes both pipe ends at exec, while the copy that dup2 puts on descriptor 1 stays
  // open. With the parent's write end closed too, a child that dies early shows up as end of file.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, the death signal would never come, so the child
    // checks and leaves.
    if (::getppid() != parent) ::_exit(1);
    ::dup2(out[1], 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // The first line is "listening HOST:PORT".
  std::string line;
  // One limit for the whole wait: each poll gets only the time still left of the 20 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    const auto n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  const auto colon = line.rfind(':');
  if (line.rfind("listening ", 0) != 0 || colon == std::string::npos) {
    stop();
    throw std::runtime_error("quorel-cloud did not start: " + line);
  }
  port_ = std::atoi(line.c_str() + colon + 1);
}

void CloudServiceProcess::stop() {
  // Makes a second stop() harmless, and keeps kill() from getting -1, which would signal every
  // process it may reach.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // 100 polls of 50 ms give the child about 5 seconds to exit before SIGKILL.
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    ::usleep(50 * 1000);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

void CloudServiceProcess::restart() {
  stop();
  launch();
}

std::vector<nlohmann::json> CloudServiceProcess::outbox() const {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code, a missing outbox folder gives an empty result instead of a throw.
  for (const auto& e : fs::directory_iterator(fs::path(dataDir_) / "outbox", ec)) {
    const auto n = e.path().filename().string();
    if (n.size() > 5 && n.compare(n.size() - 5, 5, ".json") == 0 && n[0] != '.') names.push_back(e.path().string());
  }
  std::sort(names.begin(), names.end());
  std::vector<nlohmann::json> out;
  for (const auto& n : names) {
    std::ifstream in(n);
    // Exceptions are off, so a malformed file yields a discarded JSON value in its place. Results
    // follow the sorted file names.
    out.push_back(nlohmann::json::parse(in, nullptr, false));
  }
  return out;
}

}  // namespace quorel::cloud
