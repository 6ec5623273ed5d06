/*
 * Routes a window scene's connection and later requests on the main queue. On connection it casts
 * the application delegate to ScriptRuntimeFactoryProvider, hands it a new window, starts a script
 * runtime in that window through the provider's factory, shows the window, then replays the launch
 * options' URLs, user activities and shortcut through the same helpers that later scene callbacks
 * use. Each helper forwards to the application delegate and writes a line to stderr when there is
 * no delegate or the delegate declines.
 */
#include "platform/script/SceneDelegateBase.h"

#include <cstdio>
#include <string>

#include "platform/Dispatch.h"
#include "platform/script/ScriptRuntimeFactory.h"
#include "platform/ui/Application.h"

namespace platform::script {

namespace {

// Uses the same prefix as ScriptEngine's issue lines, one message per line on stderr.
void logProblem(const std::string& message) {
  std::fprintf(stderr, "[ScriptRuntime] %s\n", message.c_str());
}

// Handles each context on its own and reads the delegate again for every URL, so one refused URL
// is logged without stopping the rest.
void openURLs(const std::vector<ui::OpenURLContext>& contexts) {
  auto& application = ui::Application::shared();
  for (const auto& context : contexts) {
    const auto delegate = application.delegate();
    if (!delegate || !delegate->openURL(application, context)) {
      logProblem("no handler opened the URL " + context.url);
    }
  }
}

void continueActivity(const ui::UserActivity& activity) {
  auto& application = ui::Application::shared();
  const auto delegate = application.delegate();
  if (!delegate || !delegate->continueUserActivity(application, activity)) {
    logProblem("no handler continued the user activity " + activity.activityType);
  }
}

void performShortcut(const ui::ShortcutItem& item, std::function<void(bool)> completion) {
  auto& application = ui::Application::shared();
  const auto delegate = application.delegate();
  // Wraps the caller's completion so the no-delegate path and the delegate's own answer both log a
  // refusal and then pass the same flag on; a null completion is simply skipped. The type is
  // copied in, so the lambda does not refer to item.
  auto report = [type = item.type, completion = std::move(completion)](bool handled) {
    if (!handled) logProblem("no handler performed the shortcut " + type);
    if (completion) completion(handled);
  };
  if (delegate) {
    delegate->performActionForShortcutItem(application, item, std::move(report));
  } else {
    report(false);
  }
}

}  // namespace

void SceneDelegateBase::sceneWillConnect(const std::shared_ptr<ui::WindowScene>& scene,
                                         const ui::SceneConnectionOptions& options) {
  dispatch::Queue::main().assertCurrent();
  auto provider =
      std::dynamic_pointer_cast<ScriptRuntimeFactoryProvider>(ui::Application::shared().delegate());
  // Without a provider nothing happens: no window, no runtime, and the launch options' URLs,
  // activities and shortcut are not processed either.
  if (!provider) {
    logProblem("the application delegate provides no script runtime factory; no window created");
    return;
  }
  auto window = ui::Window::make(scene);
  // The window goes to the provider before the factory is asked, and it is shown even when no
  // factory exists yet, so a present provider always yields a visible window.
  provider->setWindow(window);
  if (auto factory = provider->scriptRuntimeFactory()) {
    factory->startScriptRuntime(window, provider->moduleName(), options);
  } else {
    logProblem("the application delegate has no script runtime factory yet; nothing started");
  }
  window->makeKeyAndVisible();

  // Launch requests are replayed only after the runtime has been asked to start and the window is
  // key; the shortcut gets a null completion because nothing here waits for its answer.
  openURLs(options.urlContexts);
  for (const auto& activity : options.userActivities) continueActivity(activity);
  if (options.shortcutItem) performShortcut(*options.shortcutItem, nullptr);
}

void SceneDelegateBase::sceneOpenURLContexts(const std::shared_ptr<ui::WindowScene>&,
                                             const std::vector<ui::OpenURLContext>& contexts) {
  dispatch::Queue::main().assertCurrent();
  openURLs(contexts);
}

void SceneDelegateBase::sceneContinueUserActivity(const std::shared_ptr<ui::WindowScene>&,
                                                  const ui::UserActivity& activity) {
  dispatch::Queue::main().assertCurrent();
  continueActivity(activity);
}

void SceneDelegateBase::windowScenePerformActionForShortcutItem(
    const std::shared_ptr<ui::WindowScene>&, const ui::ShortcutItem& item,
    std::function<void(bool)> completion) {
  dispatch::Queue::main().assertCurrent();
  performShortcut(item, std::move(completion));
}

}  // namespace platform::script
