// quorel-cloud: the sync service. See docs/cloud-service.md.
#include <csignal>
#include <cstdio>
#include <exception>
#include <unistd.h>

#include "services/cloud/config.hpp"
#include "services/cloud/service.hpp"

int main(int argc, char** argv) {
  std::string error;
  auto config = quorel::cloud::parseCommandLine(argc, argv, error);
  if (!config) {
    std::fputs(error.c_str(), stderr);
    return error.rfind("usage:", 0) == 0 ? 0 : 2;
  }
  // Blocking comes before the service is built because new threads inherit the signal mask; SIGINT
  // and SIGTERM then stay pending until sigwait below takes one.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  try {
    quorel::cloud::CloudService service(*config);
    const int port = service.start();
    std::printf("listening %s:%d\n", config->host.c_str(), port);
    // Output to a pipe or file is buffered, and the process blocks next, so the line must be
    // flushed here.
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    service.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quorel-cloud: %s\n", e.what());
    return 1;
  }
  return 0;
}
