/*
 * Table-driven tests of TessaryLegacyStoreModule::isFullscreen. Each case builds scenes and
 * windows on the shared application through an Arrangement and states the expected result; SetUp
 * resets the application and sets the main screen to kScreen, and TearDown resets it again. The
 * cases cover the half-point tolerance, standardised rects, and each step of the window choice:
 * active scenes first, then the key window, then the last visible, then the last window. A last
 * test checks that a window without a scene converts its own coordinates into screen space by its
 * frame's origin.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TessaryLegacyStoreModule.h"
#include "platform/ui/Screen.h"
#include "platform/ui/Window.h"
#include "platform/ui/WindowScene.h"

namespace tessary {
namespace {

using platform::ui::Application;
using platform::ui::Rect;
using platform::ui::SceneActivationState;
using platform::ui::Screen;
using platform::ui::Window;
using platform::ui::WindowScene;

// The main screen's bounds in every case, and the default bounds of each scene made here.
constexpr Rect kScreen{0, 0, 393, 852};

// The scenes and windows made for one case; the application holds them only weakly.
struct Arrangement {
  // Strong references that keep the scenes and windows alive for the case, since the application's
  // weak ones would not.
  std::vector<std::shared_ptr<WindowScene>> scenes;
  std::vector<std::shared_ptr<Window>> windows;

  std::shared_ptr<WindowScene> scene(SceneActivationState state, Rect bounds = kScreen) {
    // The bounds are set before the scene is connected, so the application never sees it with
    // other bounds.
    auto made = WindowScene::make();
    made->setBounds(bounds);
    Application::shared().connectScene(made, nullptr);
    made->setActivationState(state);
    scenes.push_back(made);
    return made;
  }
  std::shared_ptr<WindowScene> activeScene(Rect bounds = kScreen) {
    return scene(SceneActivationState::foregroundActive, bounds);
  }
  // A visible key window in the scene.
  void keyWindowIn(const std::shared_ptr<WindowScene>& in) {
    windows.push_back(Window::make(in));
    windows.back()->makeKeyAndVisible();
  }
  void hiddenWindowIn(const std::shared_ptr<WindowScene>& in) {
    // The window is not made visible, so it stays hidden in its scene.
    windows.push_back(Window::make(in));
  }
  std::shared_ptr<Window> windowWithoutScene(Rect frame, bool visible = true, bool key = false) {
    windows.push_back(Window::make(frame));
    // A key window is always made visible, whatever `visible` says.
    if (key) {
      windows.back()->makeKeyAndVisible();
    } else {
      windows.back()->setHidden(!visible);
    }
    return windows.back();
  }
};

struct FullscreenCase {
  std::string name;
  std::function<void(Arrangement&)> arrange;
  bool fullscreen;
};

std::string fullscreenCaseName(const ::testing::TestParamInfo<FullscreenCase>& info) {
  return info.param.name;
}

Rect widened(double points) {
  // Only the width changes: widened(0.4) gives {0, 0, 393.4, 852}.
  return Rect{kScreen.x, kScreen.y, kScreen.width + points, kScreen.height};
}

const std::vector<FullscreenCase> kFullscreenCases = {
    {"noSceneAndNoWindow", [](Arrangement&) {}, true},
    {"sceneWithoutWindows", [](Arrangement& a) { a.activeScene(); }, true},
    {"wholeScreenScene", [](Arrangement& a) { a.keyWindowIn(a.activeScene()); }, true},
    {"splitScreenScene",
     [](Arrangement& a) {
       // Half the screen's width, far outside the half-point tolerance.
       a.keyWindowIn(a.activeScene({0, 0, 196.5, 852}));
     },
     false},
    {"widthPlus0_4", [](Arrangement& a) { a.keyWindowIn(a.activeScene(widened(0.4))); }, true},
    {"widthMinus0_4", [](Arrangement& a) { a.keyWindowIn(a.activeScene(widened(-0.4))); }, true},
    {"widthPlus0_5", [](Arrangement& a) { a.keyWindowIn(a.activeScene(widened(0.5))); }, true},
    {"widthPlus0_6", [](Arrangement& a) { a.keyWindowIn(a.activeScene(widened(0.6))); }, false},
    {"widthMinus0_6", [](Arrangement& a) { a.keyWindowIn(a.activeScene(widened(-0.6))); }, false},
    {"originOff0_6",
     [](Arrangement& a) {
       a.keyWindowIn(a.activeScene({0.6, 0, 393, 852}));
     },
     false},
    {"heightOff0_4",
     [](Arrangement& a) {
       // 0.4 short of the screen's height, within tolerance.
       a.keyWindowIn(a.activeScene({0, 0, 393, 851.6}));
     },
     true},
    {"heightOff0_6",
     [](Arrangement& a) {
       a.keyWindowIn(a.activeScene({0, 0, 393, 851.4}));
     },
     false},
    {"negativeWidthStandardised",
     [](Arrangement& a) {
       // Standardised to {0, 0, 393, 852}, so it matches the screen.
       a.keyWindowIn(a.activeScene({393, 0, -393, 852}));
     },
     true},
    // The window's own frame plays no part once it belongs to a scene.
    {"sceneWindowFrameIgnored",
     [](Arrangement& a) {
       a.keyWindowIn(a.activeScene());
       // The frame is changed after the window is key, and the result still follows the scene's
       // bounds.
       a.windows.back()->setFrame({10, 10, 100, 100});
     },
     true},
    // The first scene's hidden window is even the application's key window: still passed over.
    {"firstForegroundSceneOnlyHiddenWindowsSecondSplit",
     [](Arrangement& a) {
       // The first scene's only window is hidden, so the visible window of the half-width second
       // scene decides and the answer is false.
       a.keyWindowIn(a.activeScene());
       a.windows.back()->setHidden(true);
       auto second = a.activeScene({0, 0, 196.5, 852});
       a.windows.push_back(Window::make(second));
       a.windows.back()->setHidden(false);
     },
     false},
    {"firstForegroundSceneOnlyHiddenWindowsSecondWhole",
     [](Arrangement& a) {
       // The hidden window of the half-width first scene is skipped, so the whole-screen second
       // scene decides.
       a.hiddenWindowIn(a.activeScene({0, 0, 196.5, 852}));
       auto second = a.activeScene();
       a.windows.push_back(Window::make(second));
       a.windows.back()->setHidden(false);
     },
     true},
    {"visibleWindowOfFirstSceneDecidesOverKeyWindowElsewhere",
     [](Arrangement& a) {
       // A visible but non-key window of the first active scene is chosen over the key window of a
       // later scene.
       auto first = a.activeScene({0, 0, 196.5, 852});
       a.windows.push_back(Window::make(first));
       a.windows.back()->setHidden(false);
       a.keyWindowIn(a.activeScene());
     },
     false},
    {"inactiveScenesAreSkipped",
     [](Arrangement& a) {
       // The inactive half-width scene is skipped even though it holds the key window.
       a.keyWindowIn(a.scene(SceneActivationState::foregroundInactive, {0, 0, 196.5, 852}));
       auto active = a.activeScene();
       a.windows.push_back(Window::make(active));
       a.windows.back()->setHidden(false);
     },
     true},
    {"noActiveSceneKeyWindowDecides",
     [](Arrangement& a) {
       // With no active scene the application's key window decides, and its half-width scene makes
       // the answer false.
       a.keyWindowIn(a.scene(SceneActivationState::background, {0, 0, 196.5, 852}));
     },
     false},
    {"windowWithoutSceneCoveringScreen", [](Arrangement& a) { a.windowWithoutScene(kScreen); },
     true},
    {"windowWithoutSceneOff0_4",
     [](Arrangement& a) {
       // Both origin values are 0.4 off, within tolerance.
       a.windowWithoutScene({0.4, -0.4, 393, 852});
     },
     true},
    {"windowWithoutSceneOff0_6",
     [](Arrangement& a) {
       a.windowWithoutScene({0, 0.6, 393, 852});
     },
     false},
    {"windowWithoutSceneSmaller",
     [](Arrangement& a) {
       a.windowWithoutScene({0, 0, 300, 852});
     },
     false},
    {"keyWindowBeforeLastVisible",
     [](Arrangement& a) {
       // The full-screen key window decides although a later visible window is smaller.
       a.windowWithoutScene(kScreen, true, true);
       a.windowWithoutScene({0, 0, 100, 100});
     },
     true},
    {"lastVisibleWindow",
     [](Arrangement& a) {
       // The last window is hidden, so the full-screen second window is the last visible one and
       // decides.
       a.windowWithoutScene({0, 0, 100, 100});
       a.windowWithoutScene(kScreen);
       a.windowWithoutScene({0, 0, 100, 100}, false);
     },
     true},
    {"lastWindowWhenAllHidden",
     [](Arrangement& a) {
       // Every window is hidden, so the last one, 100 by 100, decides and the answer is false.
       a.windowWithoutScene(kScreen, false);
       a.windowWithoutScene({0, 0, 100, 100}, false);
     },
     false},
};

class FullscreenTest : public ::testing::TestWithParam<FullscreenCase> {
 protected:
  void SetUp() override {
    // The reset clears windows and scenes left by an earlier case before the screen's profile is
    // set.
    Application::shared().reset();
    Screen::setMainProfile({kScreen, 3});
  }
  void TearDown() override { Application::shared().reset(); }
};

TEST_P(FullscreenTest, ComparesTheDecidingWindowWithItsScreen) {
  Arrangement arrangement;
  GetParam().arrange(arrangement);
  // Runs after the arrangement is built, while it still holds its scenes and windows.
  EXPECT_EQ(TessaryLegacyStoreModule::isFullscreen(Application::shared()), GetParam().fullscreen);
}

INSTANTIATE_TEST_SUITE_P(Arrangements, FullscreenTest, ::testing::ValuesIn(kFullscreenCases),
                         fullscreenCaseName);

TEST(WindowCoordinatesTest, AWindowWithoutASceneConvertsIntoItsScreensSpace) {
  Application::shared().reset();
  const auto window = Window::make(Rect{20, 30, 100, 200});
  // A window's bounds start at zero, so converting them yields the frame; a point at (5, 5) shifts
  // by the frame's origin to (25, 35).
  EXPECT_EQ(window->convertToScreen(window->bounds()), (Rect{20, 30, 100, 200}));
  EXPECT_EQ(window->convertToScreen(Rect{5, 5, 10, 10}), (Rect{25, 35, 10, 10}));
  Application::shared().reset();
}

}  // namespace
}  // namespace tessary
