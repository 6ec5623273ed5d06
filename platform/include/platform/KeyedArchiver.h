// Keyed archives in the platform's archive format, which other programs (an application's
// extensions) read: a binary property list
//   {"$archiver": "NSKeyedArchiver", "$version": 100000,
//    "$objects": ["$null", <object>...], "$top": {"root": <UID>}}
// whose objects refer to each other by UID references into "$objects" (index 0 is nil). Only
// text root objects are archived and unarchived here; text is stored in "$objects" as itself.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/Error.h"
#include "platform/Value.h"

namespace platform {

// Unarchiving failures: the data is not an archive of the expected shape.
inline constexpr std::int64_t kCoderReadCorruptError = 4864;

class KeyedArchiver {
 public:
  // The archive of `root`. Fails, with the property-list writer's error, for text that a property
  // list cannot carry (a zero character).
  static std::optional<Data> archivedData(std::string_view root, Error* error = nullptr);

  // The root object of `archive` when it is text. Fails (kCoderReadCorruptError, or the reader's
  // error) for anything else: not a property list, not a keyed archive, a reference out of range,
  // a root of another kind.
  static std::optional<std::string> unarchivedString(std::span<const std::uint8_t> archive,
                                                     Error* error = nullptr);
};

}  // namespace platform
