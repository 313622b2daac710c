#include "apps/desktop/hostcore/secrets/secure_store.hpp"

#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <thread>
#include <mutex>
#include <stdexcept>

#include "apps/desktop/hostcore/log/native_log.hpp"

namespace quorel::host {

namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {kSecureStoreService,
                                 SECRET_SCHEMA_NONE,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

[[noreturn]] void throwGError(GError* err) {
  std::string text = err && err->message ? err->message : "Secret Service request failed";
  if (err) g_error_free(err);
  throw std::runtime_error(text);
}

// A keyring that waits for an unlock prompt nobody can answer (no prompter, a
// headless session) would hold a worker forever: every call gives up after a while.
constexpr std::chrono::seconds kCallTimeout{20};

class Deadline {
 public:
  Deadline() : cancellable_(g_cancellable_new()) {
    timer_ = std::thread([this] {
      std::unique_lock lk(mu_);
      if (!cv_.wait_for(lk, kCallTimeout, [this] { return done_; })) g_cancellable_cancel(cancellable_);
    });
  }
  ~Deadline() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_one();
    timer_.join();
    g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  GCancellable* get() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread timer_;
};

class LibsecretBackend final : public SecureStoreBackend {
 public:
  explicit LibsecretBackend(std::string service) : service_(std::move(service)) {}

  std::optional<std::string> get(const std::string& key) override {
    GError* err = nullptr;
    Deadline deadline;
    gchar* value = secret_password_lookup_sync(schema(), deadline.get(), &err, "service", service_.c_str(), "account",
                                               key.c_str(), nullptr);
    if (err) throwGError(err);
    if (value == nullptr) return std::nullopt;
    std::string out(value);
    secret_password_free(value);
    return out;
  }

  void set(const std::string& key, const std::string& value) override {
    GError* err = nullptr;
    std::string label = service_ + " " + key;
    Deadline deadline;
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), deadline.get(),
                                             &err, "service", service_.c_str(), "account", key.c_str(), nullptr);
    if (err) throwGError(err);
    if (!ok) throw std::runtime_error("Secret Service refused to store the entry");
  }

  void remove(const std::string& key) override {
    GError* err = nullptr;
    Deadline deadline;
    secret_password_clear_sync(schema(), deadline.get(), &err, "service", service_.c_str(), "account", key.c_str(), nullptr);
    if (err) throwGError(err);
  }

 private:
  std::string service_;
};

class MemoryBackend final : public SecureStoreBackend {
 public:
  std::optional<std::string> get(const std::string& key) override {
    std::lock_guard lk(mu_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  void set(const std::string& key, const std::string& value) override {
    std::lock_guard lk(mu_);
    values_[key] = value;
  }
  void remove(const std::string& key) override {
    std::lock_guard lk(mu_);
    values_.erase(key);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> values_;
};

}  // namespace

std::unique_ptr<SecureStoreBackend> makeLibsecretBackend(const std::string& service) {
  return std::make_unique<LibsecretBackend>(service);
}

std::unique_ptr<SecureStoreBackend> makeMemoryBackend() { return std::make_unique<MemoryBackend>(); }

SecureStore::SecureStore(std::unique_ptr<SecureStoreBackend> backend, const NativeLog* log)
    : backend_(std::move(backend)), log_(log) {}

bool SecureStore::supported() {
  if (known_.load()) return true;
  std::string key = "quorel-secure-store-probe-" + std::to_string(nowMs());
  std::string value = "probe-" + std::to_string(nowMs());
  bool ok = false;
  try {
    backend_->set(key, value);
    try {
      auto back = backend_->get(key);
      ok = back && *back == value;
    } catch (const std::exception&) {
      ok = false;
    }
    try {
      backend_->remove(key);
    } catch (const std::exception&) {
    }
  } catch (const std::exception&) {
    ok = false;
  }
  if (ok) known_.store(true);
  return ok;
}

std::optional<std::string> SecureStore::get(const std::string& key) {
  try {
    return backend_->get(key);
  } catch (const std::exception& e) {
    if (log_) log_->append("error", "secure-store", "Failed to read secure-store key " + key, std::string(e.what()));
    throw std::runtime_error(e.what());
  }
}

void SecureStore::set(const std::string& key, const std::string& value) {
  try {
    backend_->set(key, value);
  } catch (const std::exception& e) {
    if (log_) log_->append("error", "secure-store", "Failed to write secure-store key " + key, std::string(e.what()));
    throw std::runtime_error(e.what());
  }
  std::optional<std::string> back;
  std::string readError;
  try {
    back = backend_->get(key);
    if (!back) readError = "No matching entry found in secure storage";
  } catch (const std::exception& e) {
    readError = e.what();
  }
  if (!readError.empty()) {
    std::string text = "Secure-store write for " + key + " reported success but the entry is unreadable (" + readError +
                       "). Most often this means the app signature changed since the entry was created — common "
                       "with ad-hoc-signed local builds.";
    if (log_) log_->append("error", "secure-store", "Secure-store post-write read failed for " + key, text);
    throw std::runtime_error(text);
  }
  if (*back != value) {
    std::string text = "Secure-store write for " + key +
                       " round-tripped a different value — the OS keychain accepted the write but cannot return it "
                       "back. If this is an ad-hoc-signed build, try a signed bundle or use a per-session secret "
                       "instead.";
    if (log_) log_->append("error", "secure-store", "Secure-store round-trip mismatch for " + key, text);
    throw std::runtime_error(text);
  }
}

void SecureStore::remove(const std::string& key) {
  try {
    backend_->remove(key);
  } catch (const std::exception& e) {
    if (log_) log_->append("error", "secure-store", "Failed to delete secure-store key " + key, std::string(e.what()));
    throw std::runtime_error(e.what());
  }
}

}  // namespace quorel::host
