/*
 * Checks the secure store twice over: against the Secret Service of the running session, and
 * against an in-memory store with switchable faults. The keyring tests look past the store with a
 * direct libsecret search, and start a helper process with a trimmed environment to see the answer
 * without a session bus. The fault tests hand the store a backend but keep a reference to it, so
 * they can change its behaviour between calls and count how often it was asked.
 */
#include "apps/desktop/hostcore/secrets/secure_store.hpp"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <spawn.h>
#include <sys/wait.h>

#include <random>
#include <set>
#include <thread>

#include "apps/desktop/hostcore/host_test_util.hpp"
#include "apps/desktop/hostcore/log/native_log.hpp"

using namespace quorel;
using namespace quorel::host;
using quorel::host::testing::TempDir;

extern char** environ;

namespace {

// A random number plus the current nowMs() value keep parallel or repeated runs on one keyring
// from sharing an entry.
std::string uniqueKey(const std::string& prefix) {
  return prefix + std::to_string(std::random_device{}()) + "-" + std::to_string(nowMs());
}

// Every account name stored under the service, read straight from the Secret Service.
std::vector<std::string> accountsInKeyring() {
  GError* err = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &err);
  EXPECT_EQ(err, nullptr);
  if (service == nullptr) return {};
  // The table is made without free functions because its key and value are string constants;
  // releasing it later frees just the table.
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, (gpointer) "service", (gpointer)kSecureStoreService);
  // Without SECRET_SEARCH_ALL libsecret returns a single match, which would hide duplicates. A
  // failed search gives a null list, so the loop below is skipped and the result is empty.
  GList* items = secret_service_search_sync(service, nullptr, attrs,
                                            static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK),
                                            nullptr, &err);
  std::vector<std::string> out;
  for (GList* l = items; l; l = l->next) {
    GHashTable* a = secret_item_get_attributes(SECRET_ITEM(l->data));
    if (auto* acc = static_cast<const char*>(g_hash_table_lookup(a, "account"))) out.emplace_back(acc);
    g_hash_table_unref(a);
  }
  g_list_free_full(items, g_object_unref);
  g_hash_table_unref(attrs);
  g_object_unref(service);
  return out;
}

// Runs the probe helper with the given environment and returns what it printed.
std::string runProbe(const std::vector<std::string>& dropVars) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    bool drop = false;
    // The "=" makes the match cover a whole name at the start of the entry: dropping DISPLAY
    // removes "DISPLAY=:0" but keeps "WAYLAND_DISPLAY=wayland-0".
    for (const auto& v : dropVars) drop = drop || kv.rfind(v + "=", 0) == 0;
    if (!drop) env.push_back(kv);
  }
  std::vector<char*> envp;
  // These pointers lead into the strings of env, so env must stay unchanged until the spawn has
  // returned.
  for (auto& kv : env) envp.push_back(kv.data());
  envp.push_back(nullptr);
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the write end of the pipe. The parent closes its own copy
  // after the spawn, otherwise the read loop would never see the end of the output.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::string bin = std::string(QUOREL_TEST_BIN_DIR) + "/secure_store_probe";
  char* argv[] = {bin.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  char buf[64];
  // Reads until the child has closed its end. A failed spawn skips both this loop and the wait,
  // and the caller gets an empty string, which matches neither expected answer.
  for (ssize_t n; rc == 0 && (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  if (rc == 0) ::waitpid(pid, nullptr, 0);
  return out;
}

// A store that loses or changes what it was given, as some keychains do.
class FaultyBackend : public SecureStoreBackend {
 public:
  // Mangles and Unreadable let a write succeed and spoil the later read; Refuses fails the write
  // itself and leaves reads alone.
  enum Mode { Healthy, Mangles, Unreadable, Refuses } mode = Healthy;
  // Raised before a fault is thrown, so refused calls count too.
  int calls = 0;
  std::optional<std::string> get(const std::string& key) override {
    ++calls;
    if (mode == Unreadable) throw std::runtime_error("The item was locked");
    auto v = inner->get(key);
    if (v && mode == Mangles) v->push_back('!');
    return v;
  }
  void set(const std::string& key, const std::string& value) override {
    ++calls;
    if (mode == Refuses) throw std::runtime_error("Cannot autolaunch D-Bus without X11 $DISPLAY");
    inner->set(key, value);
  }
  void remove(const std::string& key) override {
    ++calls;
    inner->remove(key);
  }
  std::unique_ptr<SecureStoreBackend> inner = makeMemoryBackend();
};

}  // namespace

TEST(SecureStoreKeyring, RoundTripMissingKeyAndProbe) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr)
      << "run inside dbus-run-session with tools/with-keyring.sh (./quorel test does)";
  SecureStore store(makeLibsecretBackend(), nullptr);
  ASSERT_TRUE(store.supported());
  // Other processes (tests running alongside, the desktop smoke test) may be probing at
  // this moment: an entry that is still there a while later was left behind.
  auto probeEntries = [] {
    std::set<std::string> out;
    for (const auto& account : accountsInKeyring())
      if (account.rfind("quorel-secure-store-probe-", 0) == 0) out.insert(account);
    return out;
  };
  // Two samples tell leftovers from probes in progress. With {A, B} first and {B, C} two seconds
  // later, B alone is reported: A was cleaned up and C is new.
  auto first = probeEntries();
  if (!first.empty()) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    for (const auto& account : probeEntries()) EXPECT_EQ(first.count(account), 0u) << "left behind: " << account;
  }

  std::string key = uniqueKey("quorel-test-");
  EXPECT_EQ(store.get(key), std::nullopt);
  EXPECT_NO_THROW(store.remove(key));
  std::string session = R"({"baseUrl":"https://api.example","token":"t","refreshToken":"r","savedAt":"x"})";
  store.set(key, session);
  EXPECT_EQ(store.get(key), session);
  // Overwrites the same key with text outside ASCII, which must come back byte for byte.
  store.set(key, "second ✓");
  EXPECT_EQ(store.get(key), "second ✓");
  auto accounts = accountsInKeyring();
  EXPECT_EQ(std::count(accounts.begin(), accounts.end(), key), 1);  // replaced, not added
  store.remove(key);
  EXPECT_EQ(store.get(key), std::nullopt);
}

TEST(SecureStoreKeyring, UnavailableWithoutASessionBus) {
  // The untouched environment comes first as a control: it shows the helper runs and can answer
  // "true", so the "false" below is due to the removed variables.
  EXPECT_EQ(runProbe({}), "true\n");
  EXPECT_EQ(runProbe({"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"}), "false\n");
}

TEST(SecureStore, VerificationTextsAndLog) {
  TempDir dir;
  NativeLog log(dir.path());
  auto backend = std::make_unique<FaultyBackend>();
  // Moving the unique_ptr leaves the object where it is, so this reference stays good as long as
  // the store lives.
  FaultyBackend& b = *backend;
  SecureStore store(std::move(backend), &log);

  b.mode = FaultyBackend::Mangles;
  try {
    store.set("auth-session", "value");
    // FAIL() returns from the test, so the catch below sees just what set() threw.
    FAIL() << "mismatch not reported";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()),
              "Secure-store write for auth-session round-tripped a different value — the OS keychain accepted the "
              "write but cannot return it back. If this is an ad-hoc-signed build, try a signed bundle or use a "
              "per-session secret instead.");
  }
  b.mode = FaultyBackend::Unreadable;
  try {
    store.set("ai-secrets", "value");
    FAIL() << "unreadable entry not reported";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()),
              "Secure-store write for ai-secrets reported success but the entry is unreadable (The item was "
              "locked). Most often this means the app signature changed since the entry was created — common with "
              "ad-hoc-signed local builds.");
  }
  b.mode = FaultyBackend::Refuses;
  EXPECT_THROW(store.set("k", "v"), std::runtime_error);
  std::vector<std::string> messages;
  for (const auto& e : log.read()) messages.push_back(e.level + " " + e.area + " " + e.message);
  // The whole list is compared: one log entry for each failed write, in the order of the writes,
  // naming the key but not the value.
  EXPECT_EQ(messages, (std::vector<std::string>{"error secure-store Secure-store round-trip mismatch for auth-session",
                                                "error secure-store Secure-store post-write read failed for ai-secrets",
                                                "error secure-store Failed to write secure-store key k"}));
}

TEST(SecureStore, ProbeRemembersOnlySuccess) {
  auto backend = std::make_unique<FaultyBackend>();
  FaultyBackend& b = *backend;
  SecureStore store(std::move(backend), nullptr);
  b.mode = FaultyBackend::Refuses;
  EXPECT_FALSE(store.supported());
  // Comparing counts before and after a call shows whether the backend was asked again, without
  // fixing how many calls one probe takes.
  int afterFirst = b.calls;
  EXPECT_FALSE(store.supported());
  EXPECT_GT(b.calls, afterFirst);  // a negative answer is asked again
  b.mode = FaultyBackend::Healthy;
  EXPECT_TRUE(store.supported());
  int afterSuccess = b.calls;
  EXPECT_TRUE(store.supported());
  EXPECT_EQ(b.calls, afterSuccess);  // a positive one is remembered
}
