/*
 * Keeps one process-wide pair of folders, a data folder and a bundle folder, behind a mutex. The
 * folders come from environment variables with fallbacks, or from command-line options.
 * `current()` fills in the defaults on first use, `set()` replaces the pair and `reset()` empties
 * it so that the next `current()` reads the environment again. `applyCommandLine()` starts from
 * `current()`, takes its options out of `argv` and stores the result through `set()`.
 */
#include "platform/ApplicationPaths.h"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>

namespace platform {
namespace {

std::mutex& pathsMutex() {
  static std::mutex mutex;
  return mutex;
}

// The chosen folders; empty until `current()` or `set()` fills them, and emptied again by
// `reset()`.
std::optional<ApplicationPaths>& chosenPaths() {
  static std::optional<ApplicationPaths> paths;
  return paths;
}

// An unset or empty variable counts as absent.
std::optional<std::filesystem::path> environmentPath(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::filesystem::path(value);
}

// Tries four sources in order: `TESSARY_DATA_DIR`, then an absolute `XDG_DATA_HOME` plus
// "tessary", then `HOME` plus ".local/share/tessary", then the temporary folder. For example, with
// only HOME=/home/u set the result is /home/u/.local/share/tessary.
std::filesystem::path defaultDataFolder() {
  if (auto folder = environmentPath("TESSARY_DATA_DIR")) return *folder;
  // The XDG rules ignore a relative XDG_DATA_HOME.
  if (auto base = environmentPath("XDG_DATA_HOME"); base && base->is_absolute()) {
    return *base / "tessary";
  }
  if (auto home = environmentPath("HOME")) return *home / ".local" / "share" / "tessary";
  return std::filesystem::temp_directory_path() / "tessary";
}

// Without `TESSARY_BUNDLE_DIR`, uses "bundle" beside the running executable, found through
// /proc/self/exe. If that link cannot be read, it uses "bundle" in the working directory; the
// error-code overload of current_path gives an empty path on failure, which leaves a relative
// "bundle".
std::filesystem::path defaultBundleFolder() {
  if (auto folder = environmentPath("TESSARY_BUNDLE_DIR")) return *folder;
  std::error_code failed;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", failed);
  if (failed) return std::filesystem::current_path(failed) / "bundle";
  return executable.parent_path() / "bundle";
}

// Relative folders are taken from the working directory at start, not at each later use.
std::filesystem::path absoluteFolder(std::string_view folder) {
  std::error_code failed;
  auto absolute = std::filesystem::absolute(folder, failed);
  // When the folder cannot be made absolute, it is kept as given.
  return failed ? std::filesystem::path(folder) : absolute;
}

}  // namespace

ApplicationPaths ApplicationPaths::defaults() {
  return ApplicationPaths{defaultDataFolder(), defaultBundleFolder()};
}

// Returns a copy. Holding the lock makes concurrent first calls compute the defaults only once.
ApplicationPaths ApplicationPaths::current() {
  std::lock_guard lock(pathsMutex());
  // The defaults are settled at first use, like paths set at start.
  if (!chosenPaths()) chosenPaths() = defaults();
  return *chosenPaths();
}

void ApplicationPaths::set(ApplicationPaths paths) {
  std::lock_guard lock(pathsMutex());
  chosenPaths() = std::move(paths);
}

void ApplicationPaths::reset() {
  std::lock_guard lock(pathsMutex());
  chosenPaths().reset();
}

// Accepts "--data DIR", "--data=DIR", "--bundle DIR" and "--bundle=DIR", removes them and keeps
// every other argument in order. For example, {prog, --data=/x, -v, --bundle, b} becomes {prog,
// -v} with argc 2. The data folder becomes /x and the bundle folder becomes b made absolute. A
// folder that is not named keeps its current value. Returns false when an option has no value;
// that argument stays in argv.
bool ApplicationPaths::applyCommandLine(int& argc, char** argv) {
  auto paths = current();
  bool complete = true;
  bool changed = false;
  // With argc 0 there is no program name, and every argument is examined.
  int kept = argc > 0 ? 1 : 0;  // the program name stays
  for (int i = kept; i < argc; ++i) {
    const std::string_view argument = argv[i];
    std::filesystem::path* target = nullptr;
    std::string_view option;
    for (auto [name, field] : {std::pair{std::string_view("--bundle"), &paths.bundleFolder},
                               std::pair{std::string_view("--data"), &paths.dataFolder}}) {
      // Matches the exact option or the option followed by '=', so "--database" is not taken for
      // "--data".
      if (argument == name || (argument.starts_with(name) && argument.size() > name.size() &&
                               argument[name.size()] == '=')) {
        target = field;
        option = name;
      }
    }
    if (!target) {
      argv[kept++] = argv[i];
      continue;
    }
    // A longer argument must be the "=" form; otherwise the value is the next argument, which the
    // loop then skips.
    if (argument.size() > option.size()) {
      const auto folder = argument.substr(option.size() + 1);
      // "--data=" with nothing after it counts as a missing value.
      if (folder.empty()) {
        complete = false;
        argv[kept++] = argv[i];
        continue;
      }
      *target = absoluteFolder(folder);
      changed = true;
    } else if (i + 1 < argc) {
      *target = absoluteFolder(argv[++i]);
      changed = true;
    } else {
      // The option is the last argument, with no value after it.
      complete = false;
      argv[kept++] = argv[i];
    }
  }
  if (kept < argc) argv[kept] = nullptr;  // keeps argv[argc] == nullptr, as main() receives it
  argc = kept;
  // Without a change, the pair already holds what `current()` settled, so nothing needs storing.
  if (changed) set(std::move(paths));
  return complete;
}

}  // namespace platform
