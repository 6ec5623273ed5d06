// The application's code-signing entitlements: what the system lets this process do. Only the
// application groups matter here: the groups whose shared container and user defaults the
// application and its extensions may use (FileSystem.h, UserDefaults.h).
//
// They come as JSON text, an object whose "appGroups" lists the group identifiers:
//   {"appGroups":["group.com.example.app"]}
// The script host registers them from its dependency provider when the application launches;
// until then the application has none. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Error.h"

namespace platform {

class Entitlements {
 public:
  // The entitlements in force: the last ones set, else none.
  static Entitlements current();
  static void setCurrent(Entitlements entitlements);

  // Reads the JSON text. Members other than "appGroups" are ignored, and a missing "appGroups"
  // lists no group; anything else that is not an object with a list of text there fails, with
  // the reason in `error`.
  static std::optional<Entitlements> fromJson(std::string_view text, Error* error = nullptr);

  Entitlements() = default;
  explicit Entitlements(std::vector<std::string> applicationGroups)
      : applicationGroups_(std::move(applicationGroups)) {}

  const std::vector<std::string>& applicationGroups() const { return applicationGroups_; }
  bool allowsApplicationGroup(std::string_view identifier) const;

 private:
  std::vector<std::string> applicationGroups_;
};

}  // namespace platform
