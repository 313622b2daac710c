/*
 * Delivers a message by one of two routes fixed at construction: an SMTP upload through libcurl
 * when a configuration is held, otherwise a JSON file in the outbox directory. The SMTP route
 * builds the whole message as one string, which libcurl pulls through a read callback that tracks
 * its position. The file route writes under a temporary name, then renames the file into place.
 */
#include "services/cloud/mail/mailer.hpp"

#include <curl/curl.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/base/ids.hpp"
#include "core/base/js_json.hpp"

namespace quorel::cloud {
namespace fs = std::filesystem;

namespace {

struct Upload {
  std::string data;
  std::size_t offset = 0;
};

// libcurl calls this repeatedly until it returns 0, which marks the end of the message. With 10
// bytes of data, offset 8 and room for 16, it copies 2 and moves the offset to 10; the next call
// copies none.
std::size_t readCallback(char* ptr, std::size_t size, std::size_t n, void* user) {
  auto* u = static_cast<Upload*>(user);
  const auto len = std::min(size * n, u->data.size() - u->offset);
  std::memcpy(ptr, u->data.data() + u->offset, len);
  u->offset += len;
  return len;
}

// Header values never carry a line break (no header injection from addresses or subjects).
std::string oneLine(std::string s) {
  for (auto& c : s) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return s;
}

}  // namespace

Mailer::Mailer(std::optional<SmtpConfig> smtp, std::string outboxDir) : smtp_(std::move(smtp)), outbox_(std::move(outboxDir)) {}

bool Mailer::send(const MailMessage& m, std::string* error) {
  if (smtp_) return sendSmtp(m, error);
  std::error_code ec;
  fs::create_directories(outbox_, ec);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  const auto name = std::to_string(ms) + "-" + newId() + ".json";
  Json j = Json::object();
  j["to"] = m.to;
  j["subject"] = m.subject;
  j["kind"] = m.kind;
  j["text"] = m.text;
  // Meta entries become top-level keys and are written last, so one named "to" or "subject"
  // replaces the value set above.
  for (auto it = m.meta.begin(); it != m.meta.end(); ++it) j[it.key()] = it.value();
  // The temporary file sits in the outbox itself, so the rename stays within one directory and the
  // final name appears only after the writing and permission steps.
  const auto tmp = fs::path(outbox_) / ("." + name + ".tmp");
  {
    std::ofstream out(tmp, std::ios::binary);
    out << jsStringify(j, 2);
    if (!out) {
      if (error) *error = "cannot write the outbox";
      return false;
    }
  }
  fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write, ec);
  fs::rename(tmp, fs::path(outbox_) / name, ec);
  return !ec;
}

bool Mailer::sendSmtp(const MailMessage& m, std::string* error) {
  CURL* curl = curl_easy_init();
  if (!curl) return false;
  Upload body;
  body.data = "From: " + oneLine(smtp_->from) + "\r\nTo: " + oneLine(m.to) + "\r\nSubject: " + oneLine(m.subject) +
              "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + m.text + "\r\n";
  curl_slist* rcpt = curl_slist_append(nullptr, ("<" + oneLine(m.to) + ">").c_str());
  curl_easy_setopt(curl, CURLOPT_URL, smtp_->url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  if (!smtp_->username.empty()) {
    curl_easy_setopt(curl, CURLOPT_USERNAME, smtp_->username.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, smtp_->password.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
  curl_easy_setopt(curl, CURLOPT_MAIL_FROM, ("<" + oneLine(smtp_->from) + ">").c_str());
  curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, rcpt);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, readCallback);
  // libcurl keeps only pointers to the body and the recipient list, so both must outlive the
  // transfer; it copies string options, so those temporaries may go.
  curl_easy_setopt(curl, CURLOPT_READDATA, &body);
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  const auto rc = curl_easy_perform(curl);
  curl_slist_free_all(rcpt);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK && error) *error = curl_easy_strerror(rc);
  return rc == CURLE_OK;
}

}  // namespace quorel::cloud
