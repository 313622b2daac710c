#pragma once
#include <stdexcept>
#include <string>

namespace quorel {

// The one error type engine operations throw. `what()` is the user-readable text the
// bridge returns unchanged; `code()` is set where the product defines a code.
class EngineError : public std::runtime_error {
 public:
  explicit EngineError(const std::string& message, std::string code = {}, std::string name = {})
      : std::runtime_error(message), code_(std::move(code)), name_(std::move(name)) {}
  const std::string& code() const noexcept { return code_; }
  const std::string& name() const noexcept { return name_; }

 private:
  std::string code_;
  std::string name_;
};

}  // namespace quorel
