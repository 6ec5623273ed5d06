// Where the application keeps its data (user defaults live in "<data>/Preferences") and where its
// bundle of resources lies. Set once at start; read from any thread.
//
// Defaults: data = $TESSARY_DATA_DIR, else $XDG_DATA_HOME/tessary, else ~/.local/share/tessary;
// bundle = $TESSARY_BUNDLE_DIR, else the folder "bundle" beside the executable.
#pragma once

#include <filesystem>

namespace platform {

struct ApplicationPaths {
  std::filesystem::path dataFolder;
  std::filesystem::path bundleFolder;

  // The paths in force: the last ones set, else the defaults as they were at the first call.
  static ApplicationPaths current();
  // The defaults from the environment, computed afresh.
  static ApplicationPaths defaults();
  // Replaces the paths in force. Objects that already read them (the shared user defaults, the
  // main bundle) keep theirs: set the paths before first use.
  static void set(ApplicationPaths paths);
  // Forgets the paths in force, so that the next current() takes the defaults afresh.
  static void reset();

  // Takes "--bundle <dir>" and "--data <dir>" (or "--bundle=<dir>", "--data=<dir>") out of the
  // command line, sets those paths and leaves the other arguments in order. Returns false, and
  // leaves the option in place, when an option lacks its folder.
  static bool applyCommandLine(int& argc, char** argv);
};

}  // namespace platform
