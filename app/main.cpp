// The process entry: the application main loop with AppDelegate as the application delegate.
#include <optional>
#include <string>

#include "AppDelegate.h"
#include "platform/ui/ApplicationMain.h"

int main(int argc, char* argv[]) {
  return platform::ui::UIApplicationMain(argc, argv, std::nullopt,
                                         std::string(tessary::app::AppDelegate::kRuntimeClassName));
}
