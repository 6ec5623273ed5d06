/*
 * Builds errors whose description is stored under the localized-description key and reads it back,
 * falling back to a generic sentence naming the domain and code.
 */
#include "platform/Error.h"

namespace platform {

Error Error::withDescription(std::string domain, std::int64_t code, std::string description) {
  Dictionary userInfo;
  userInfo.set(std::string(kLocalizedDescriptionKey), std::move(description));
  return Error(std::move(domain), code, std::move(userInfo));
}

std::string Error::localizedDescription() const {
  if (const auto* text = userInfo_.find(kLocalizedDescriptionKey)) {
    if (const auto* description = text->asString()) return *description;
  }
  return "The operation couldn’t be completed. (" + domain_ + " error " + std::to_string(code_) +
         ".)";
}

}  // namespace platform
