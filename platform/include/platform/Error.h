// The error object that every boundary carries: delegate calls, completions and script promise
// rejections. Mirrors the platform's domain / code / user-info shape.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Value.h"

namespace platform {

// User-info key holding the human-readable description.
inline constexpr std::string_view kLocalizedDescriptionKey = "NSLocalizedDescription";
// Domain of URL-loading (transport) errors.
inline constexpr std::string_view kURLErrorDomain = "NSURLErrorDomain";

class Error {
 public:
  Error() = default;
  Error(std::string domain, std::int64_t code, Dictionary userInfo = {})
      : domain_(std::move(domain)), code_(code), userInfo_(std::move(userInfo)) {}
  // Convenience for the common case of an error with only a description.
  static Error withDescription(std::string domain, std::int64_t code, std::string description);

  const std::string& domain() const { return domain_; }
  std::int64_t code() const { return code_; }
  const Dictionary& userInfo() const { return userInfo_; }

  // The description from the user info, else a generic text naming the domain and code.
  std::string localizedDescription() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string domain_;
  std::int64_t code_ = 0;
  Dictionary userInfo_;
};

}  // namespace platform
