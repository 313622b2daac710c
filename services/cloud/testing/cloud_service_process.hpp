#pragma once
// Runs the built quorel-cloud binary for a test: a free loopback port, a temporary data
// folder (removed afterwards), stopped with SIGTERM when the object goes. The child also
// ends when the test process dies.
//
//   quorel::cloud::CloudServiceProcess svc;            // or ({.testIdp = true})
//   httplib::Client http("127.0.0.1", svc.port());
//   ... svc.baseUrl() == "http://127.0.0.1:PORT"; svc.outbox() lists sent mails.
#include <nlohmann/json.hpp>

#include <string>
#include <sys/types.h>
#include <vector>

namespace quorel::cloud {

class CloudServiceProcess {
 public:
  struct Options {
    bool testIdp = false;              // --test-idp
    bool faults = false;               // --faults with a random token (faultsToken())
    std::vector<std::string> extraArgs;
    std::string dataDir;               // empty: a fresh temporary folder
    std::string configJson;            // written to <data>/../config.json and passed as --config
  };

  CloudServiceProcess();
  explicit CloudServiceProcess(Options options);
  ~CloudServiceProcess();
  CloudServiceProcess(const CloudServiceProcess&) = delete;
  CloudServiceProcess& operator=(const CloudServiceProcess&) = delete;

  int port() const { return port_; }
  std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& dataDir() const { return dataDir_; }
  const std::string& faultsToken() const { return faultsToken_; }
  // Mails written to the outbox, oldest first.
  std::vector<nlohmann::json> outbox() const;

  void stop();
  // Stops and starts again on the same data folder (a new port).
  void restart();

 private:
  void launch();
  Options options_;
  std::string root_;
  std::string dataDir_;
  std::string faultsToken_;
  bool ownsRoot_ = false;
  pid_t pid_ = -1;
  int port_ = -1;
};

// The path of the quorel-cloud binary this build made.
const char* cloudBinaryPath();

}  // namespace quorel::cloud
