#pragma once
// Outgoing mail: SMTP through libcurl when configured, otherwise one JSON file per message
// in <data>/outbox (what tests and a first local setup read).
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/base/json.hpp"
#include "services/cloud/config.hpp"

namespace quorel::cloud {

struct MailMessage {
  std::string to;
  std::string subject;
  std::string text;
  std::string kind;  // otp, mfa, password-reset, verification, email-change, invitation
  Json meta = Json::object();  // codes and tokens, for the outbox file only
};

class Mailer {
 public:
  Mailer(std::optional<SmtpConfig> smtp, std::string outboxDir);
  // Failures are reported, never thrown.
  bool send(const MailMessage& m, std::string* error = nullptr);

 private:
  bool sendSmtp(const MailMessage& m, std::string* error);
  std::optional<SmtpConfig> smtp_;
  std::string outbox_;
};

}  // namespace quorel::cloud
