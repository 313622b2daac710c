#pragma once
// Where other parts of the engine plug into the object model. Each default means
// "not encrypted", "writable", "no folder", "no cloud".
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

namespace quorel::model {

inline constexpr const char* kEnvelopePrefix = "__e2ee__";
bool isEnvelope(const std::string& text);

class Encryption {
 public:
  virtual ~Encryption() = default;
  // Bodies are encrypted whenever the workspace has encryption on.
  virtual bool workspaceEncrypted(const std::string& workspaceId) { return false; }
  // Titles, icons, covers and property values (e2eeMetadataPhase1).
  virtual bool metadataEncrypted(const std::string& workspaceId) { return false; }
  // Returns the envelope; throws EngineError (code "E2EE_LOCKED") when the key is locked.
  virtual std::string encrypt(const std::string& workspaceId, const std::string& plaintext, const std::string& context);
  // The plaintext, or nothing when the key is locked or the envelope cannot be opened.
  virtual std::optional<std::string> decrypt(const std::string& workspaceId, const std::string& envelope,
                                             const std::string& context);
};

class ReadOnlyGuard {
 public:
  virtual ~ReadOnlyGuard() = default;
  // Throws EngineError when the workspace's folder is read-only.
  virtual void check(const std::string& workspaceId) {}
};

class FolderWriter {
 public:
  virtual ~FolderWriter() = default;
  virtual void objectChanged(const std::string& workspaceId, const std::string& objectId) {}
  virtual void objectRemoved(const std::string& workspaceId, const std::string& objectId) {}
};

// Background cloud calls that are not queue entries.
class CloudBackground {
 public:
  virtual ~CloudBackground() = default;
  // A content history entry to create remotely (cloud-tier workspaces only). Called
  // while the local write is committing: hand the request to a worker, never block.
  virtual void pushHistoryEntry(const nlohmann::ordered_json& remoteEntry) {}
};

struct UserInfo {
  std::optional<std::string> id, name, email;
};

}  // namespace quorel::model
