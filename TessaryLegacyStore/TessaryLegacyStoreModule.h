// The "TessaryLegacyStore" script module: the caches that an earlier version of the application
// kept in the standard user defaults, as JSON text; the system's shake-to-edit switch; whether
// the application's window fills its screen; and "moveTaskToBack", which does nothing on this
// platform. The module keeps no state.
#pragma once

#include <string>
#include <string_view>

#include "platform/UserDefaults.h"
#include "platform/script/Module.h"
#include "platform/ui/Application.h"

namespace tessary {

inline constexpr std::string_view kLegacyStoreErrorDomain = "TessaryLegacyStore";
// The standard user-defaults key under which the earlier version kept its caches (a map).
inline constexpr std::string_view kLegacyCachesKey = "storage_caches";
inline constexpr std::string_view kCachesNotUTF8Message = "旧缓存无法转换为 UTF-8";

class TessaryLegacyStoreModule : public platform::script::Module {
 public:
  platform::script::ModuleDefinition definition() override;

  // The caches in `defaults` as compact JSON text, "{}" when there are none or they are not a
  // map. Throws a platform::Error (domain kLegacyStoreErrorDomain, code 1) when they hold what
  // JSON cannot carry: text or keys that are not UTF-8, dates, data, numbers that are not finite.
  static std::string readCaches(const platform::UserDefaults& defaults);

  // Whether the window that the application shows fills its screen, to half a point. Main
  // thread.
  static bool isFullscreen(const platform::ui::Application& application);
};

}  // namespace tessary
