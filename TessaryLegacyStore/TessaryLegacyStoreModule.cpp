/*
 * Backs the "TessaryLegacyStore" script module. readCaches takes the caches map from the defaults,
 * walks it with jsonProblem and throws the first problem found before anything is serialised.
 * isFullscreen picks a window with deciding and, through sameToHalfAPoint, compares its scene's
 * bounds, or for a window without a scene its bounds in screen space, with the screen's bounds.
 * definition exposes both to scripts, running setShakeToEditEnabled and isFullscreen on the main
 * queue.
 */
#include "TessaryLegacyStoreModule.h"

#include <cmath>
#include <memory>
#include <optional>
#include <vector>

#include "platform/Error.h"
#include "platform/Json.h"
#include "platform/Text.h"
#include "platform/ui/Window.h"
#include "platform/ui/WindowScene.h"

namespace tessary {
namespace {

using platform::Value;
using platform::script::Argument;
using platform::ui::Rect;
using platform::ui::SceneActivationState;
using platform::ui::Window;

// Every error of the module shares the domain and code 1; only the message differs.
platform::Error legacyStoreError(std::string message) {
  return platform::Error::withDescription(std::string(kLegacyStoreErrorDomain), 1,
                                          std::move(message));
}

// `path` is the dotted and indexed name built by jsonProblem, such as "storage_caches.list[2]".
platform::Error unrepresentable(const std::string& path, std::string_view what) {
  return legacyStoreError("旧缓存无法转换为 JSON：" + path + " 的值是" + std::string(what));
}

// Finds what JSON cannot carry before anything is serialised: the serialiser would otherwise
// write a date as a number, data as base64 and bad UTF-8 as replacement characters, and the
// scripts would get altered caches without a word. `path` names the value in messages.
std::optional<platform::Error> jsonProblem(const Value& value, const std::string& path) {
  // Depth first, with dictionary members in their iteration order; the walk stops at the first
  // problem found, so only that one is reported.
  switch (value.type()) {
    case Value::Type::string:
      // Invalid UTF-8 gets the fixed message without a path.
      if (!platform::text::isValidUTF8(*value.asString())) {
        return legacyStoreError(std::string(kCachesNotUTF8Message));
      }
      return std::nullopt;
    case Value::Type::real:
      // Catches NaN as well as both infinities.
      if (!std::isfinite(*value.asDouble())) return unrepresentable(path, "无穷大或非数字");
      return std::nullopt;
    case Value::Type::date:
      return unrepresentable(path, "日期");
    case Value::Type::data:
      return unrepresentable(path, "二进制数据");
    case Value::Type::array: {
      // Elements are named by their position, so the third element of "storage_caches.list" is
      // "storage_caches.list[2]".
      std::size_t index = 0;
      for (const auto& element : *value.asArray()) {
        if (auto problem = jsonProblem(element, path + "[" + std::to_string(index++) + "]")) {
          return problem;
        }
      }
      return std::nullopt;
    }
    case Value::Type::dictionary:
      for (const auto& [key, member] : *value.asDictionary()) {
        const auto* name = key.asString();
        // A non-string key cannot become a JSON object key, so it is rejected with the path of its
        // dictionary.
        if (!name) return legacyStoreError("旧缓存无法转换为 JSON：" + path + " 含有非字符串的键");
        if (!platform::text::isValidUTF8(*name)) {
          return legacyStoreError(std::string(kCachesNotUTF8Message));
        }
        if (auto problem = jsonProblem(member, path + "." + *name)) return problem;
      }
      return std::nullopt;
    // Any other type passes unchecked.
    default:
      return std::nullopt;
  }
}

// The window whose fit decides: a visible window of the first foreground-active scene that has
// one (its key window first), else the application's key window, else its last visible window,
// else its last window.
std::shared_ptr<Window> deciding(const platform::ui::Application& application) {
  // Scenes in the order the application lists them; the first foreground-active scene with a
  // visible window decides, even if a later scene holds the key window.
  for (const auto& scene : application.connectedScenes()) {
    if (scene->activationState() != SceneActivationState::foregroundActive) continue;
    const auto windows = scene->windows();
    for (const auto& window : windows) {
      if (!window->isHidden() && window->isKeyWindow()) return window;
    }
    for (const auto& window : windows) {
      if (!window->isHidden()) return window;
    }
  }
  // Reached only when no foreground-active scene has a visible window.
  if (auto key = application.keyWindow()) return key;
  const auto windows = application.windows();
  // Searched from the back, so the last visible window wins over earlier ones.
  for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
    if (!(*it)->isHidden()) return *it;
  }
  // With every window hidden the last one still decides; with no windows at all the caller gets
  // null.
  return windows.empty() ? nullptr : windows.back();
}

bool sameToHalfAPoint(Rect a, Rect b) {
  // Standardising turns a negative width or height positive, so {393, 0, -393, 852} compares equal
  // to {0, 0, 393, 852}.
  a = a.standardized();
  b = b.standardized();
  constexpr double kTolerance = 0.5;
  // The tolerance is inclusive on each edge value: 0.5 off still matches, 0.6 does not.
  return std::abs(a.x - b.x) <= kTolerance && std::abs(a.y - b.y) <= kTolerance &&
         std::abs(a.width - b.width) <= kTolerance && std::abs(a.height - b.height) <= kTolerance;
}

}  // namespace

std::string TessaryLegacyStoreModule::readCaches(const platform::UserDefaults& defaults) {
  // A missing key or a value that is not a map both become an empty map, which serialises as "{}".
  const Value caches = defaults.dictionary(kLegacyCachesKey).value_or(platform::Dictionary());
  // The problem is thrown before serialising, so scripts never receive partly converted caches.
  if (auto problem = jsonProblem(caches, std::string(kLegacyCachesKey))) throw *problem;
  return platform::serializeJson(caches);
}

bool TessaryLegacyStoreModule::isFullscreen(const platform::ui::Application& application) {
  const auto window = deciding(application);
  // With no window at all the application counts as fullscreen.
  if (!window) return true;
  // A scene's window fills the scene, so the scene's fit is what counts, not the window's frame.
  if (const auto scene = window->windowScene()) {
    return sameToHalfAPoint(scene->bounds(), scene->screen()->bounds());
  }
  // A window without a scene is compared by its bounds converted into screen space, which places
  // it where its frame is.
  return sameToHalfAPoint(window->convertToScreen(window->bounds()), window->screen()->bounds());
}

platform::script::ModuleDefinition TessaryLegacyStoreModule::definition() {
  return platform::script::ModuleDefinition("TessaryLegacyStore")
      .asyncValueFunction("readCaches", {},
                          [](const platform::Array&) -> Value {
                            return readCaches(*platform::UserDefaults::standard());
                          })
      .asyncValueFunction("moveTaskToBack", {}, [](const platform::Array&) { return Value(); })
      .asyncValueFunction("setShakeToEditEnabled", {Argument::boolean()},
                          [](const platform::Array& arguments) {
                            // Precondition: the argument was declared boolean, so it is
                            // dereferenced unchecked.
                            platform::ui::Application::shared().setApplicationSupportsShakeToEdit(
                                *arguments[0].asBool());
                            return Value();
                          })
      .runOnMainQueue()
      .asyncValueFunction("isFullscreen", {},
                          [](const platform::Array&) -> Value {
                            return isFullscreen(platform::ui::Application::shared());
                          })
      .runOnMainQueue();
}

}  // namespace tessary
