#pragma once
// Secrets for the interface (the remembered sign-in, provider keys): the Secret
// Service through libsecret, or an in-memory store for tests and browser mode. Every
// write is read back, and availability is probed with a real entry.
#include <atomic>
#include <memory>
#include <optional>
#include <string>

namespace quorel::host {

class NativeLog;

inline constexpr const char* kSecureStoreService = "com.quorel.docs.secure-storage";

// A credential store. Failures throw std::runtime_error with the store's own text.
class SecureStoreBackend {
 public:
  virtual ~SecureStoreBackend() = default;
  // None when there is no entry for the key.
  virtual std::optional<std::string> get(const std::string& key) = 0;
  virtual void set(const std::string& key, const std::string& value) = 0;
  // No entry is not an error.
  virtual void remove(const std::string& key) = 0;
};

// Entries carry the attributes service = `service`, account = key.
std::unique_ptr<SecureStoreBackend> makeLibsecretBackend(const std::string& service = kSecureStoreService);
std::unique_ptr<SecureStoreBackend> makeMemoryBackend();

class SecureStore {
 public:
  SecureStore(std::unique_ptr<SecureStoreBackend> backend, const NativeLog* log);

  // The probe; a positive answer is remembered for the rest of the run.
  bool supported();
  // Throw std::runtime_error with the texts returned to the page.
  std::optional<std::string> get(const std::string& key);
  void set(const std::string& key, const std::string& value);
  void remove(const std::string& key);

 private:
  std::unique_ptr<SecureStoreBackend> backend_;
  const NativeLog* log_;
  std::atomic<bool> known_{false};
};

}  // namespace quorel::host
