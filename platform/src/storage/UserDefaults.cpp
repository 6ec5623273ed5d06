/*
 * Stores key–value preferences in one property-list file for each instance. A registry keeps one
 * shared instance for each file path. `standard()` picks the file from the bundle identifier, and
 * `suite()` picks it from a name or an application group. Values live in memory under
 * `valuesMutex_`, and each change raises `generation_`. `persist()` writes a binary snapshot
 * atomically whenever the generation differs from the one last written. `set`/`remove` write at
 * once, while `setDeferringWrite` queues the write on a serial background queue and flushes it at
 * exit. A file that could not be read in full is kept aside before it is first overwritten.
 */
#include "platform/UserDefaults.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <vector>

#include "platform/ApplicationPaths.h"
#include "platform/Bundle.h"
#include "platform/Dispatch.h"
#include "platform/Error.h"
#include "platform/FileSystem.h"
#include "platform/PosixError.h"
#include "platform/PropertyList.h"

namespace platform {
namespace {

// The domain used when the bundle identifier is missing or not a usable file name.
constexpr std::string_view kDefaultDomain = "tessary";

std::mutex& registryMutex() {
  static std::mutex mutex;
  return mutex;
}

// Paths are compared as written, one instance for each.
std::map<std::filesystem::path, std::shared_ptr<UserDefaults>>& registry() {
  static std::map<std::filesystem::path, std::shared_ptr<UserDefaults>> instances;
  return instances;
}

// Background writes of every instance, one at a time.
const dispatch::Queue& writeQueue() {
  // Allocated and never destroyed, so it stays usable during exit and after static destructors
  // have run.
  static const auto& queue = *new dispatch::Queue(
      dispatch::Queue::serial("platform.userdefaults.write", dispatch::QualityOfService::utility));
  return queue;
}

// Instances that have deferred a write, so that an orderly exit can write what is pending.
struct DeferringInstances {
  std::mutex mutex;
  std::vector<std::weak_ptr<UserDefaults>> instances;
};

DeferringInstances& deferringInstances() {
  // Also never destroyed, so the exit hook can still lock it and read it.
  static auto& instances = *new DeferringInstances;
  return instances;
}

void synchronizeDeferringInstances() {
  // Live instances are collected under the lock and synchronized after it is released, so
  // `persist()` never runs while this mutex is held.
  std::vector<std::shared_ptr<UserDefaults>> live;
  {
    auto& deferring = deferringInstances();
    std::lock_guard lock(deferring.mutex);
    for (const auto& weak : deferring.instances) {
      if (auto instance = weak.lock()) live.push_back(std::move(instance));
    }
  }
  for (const auto& instance : live) instance->synchronize();
}

void rememberDeferringInstance(const std::weak_ptr<UserDefaults>& instance) {
  static std::once_flag exitHook;
  // The exit hook is registered once, at the first deferred write.
  std::call_once(exitHook, [] { std::atexit(synchronizeDeferringInstances); });
  auto& deferring = deferringInstances();
  std::lock_guard lock(deferring.mutex);
  // Expired entries are pruned. Two weak pointers that are not ordered before each other share an
  // owner, so the same instance is listed only once.
  std::erase_if(deferring.instances, [](const auto& weak) { return weak.expired(); });
  const bool known =
      std::any_of(deferring.instances.begin(), deferring.instances.end(), [&](const auto& weak) {
        return !weak.owner_before(instance) && !instance.owner_before(weak);
      });
  if (!known) deferring.instances.push_back(instance);
}

// A key for a log line: a zero character would end the line's text early.
std::string printable(std::string_view key) {
  std::string out;
  for (const char c : key) {
    if (c == '\0') {
      out += "\\0";
    } else {
      out += c;
    }
  }
  return out;
}

// For example, domain "com.x.app" gives <dataFolder>/Preferences/com.x.app.plist.
std::filesystem::path preferencesFile(std::string_view domain) {
  return ApplicationPaths::current().dataFolder / "Preferences" / (std::string(domain) + ".plist");
}

std::shared_ptr<UserDefaults> sharedInstance(const std::filesystem::path& file) {
  std::lock_guard lock(registryMutex());
  auto& instance = registry()[file];
  // The instance is created while the registry lock is held, so concurrent first calls for one
  // file share a single instance and a single read of the file.
  if (!instance) instance = std::make_shared<UserDefaults>(file);
  return instance;
}

std::string_view skipBlanks(std::string_view text) {
  // Blanks are the space and '\t' through '\r'.
  while (!text.empty() && (text.front() == ' ' || (text.front() >= '\t' && text.front() <= '\r'))) {
    text.remove_prefix(1);
  }
  return text;
}

// Skips blanks, one sign and leading zeros, then looks at the first character left. For example, "
// +0007" and "yes" give true, while "0", "no", "0x" and "" give false.
bool textAsBoolean(std::string_view text) {
  text = skipBlanks(text);
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  while (!text.empty() && text.front() == '0') text.remove_prefix(1);
  if (text.empty()) return false;
  const char first = text.front();
  return first == 'Y' || first == 'y' || first == 'T' || first == 't' ||
         (first >= '1' && first <= '9');
}

// `from_chars` does not accept a leading '+', so it is removed first. Text after the number is
// ignored: "3.5abc" gives 3.5, and text with no number gives 0.
double textAsDouble(std::string_view text) {
  text = skipBlanks(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  double number = 0;
  const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (failed == std::errc::result_out_of_range) {
    // strtod gives the infinity or zero that the text stands for.
    return std::strtod(std::string(text.data(), end).c_str(), nullptr);
  }
  return failed == std::errc() ? number : 0.0;
}

// Reads digits up to the first non-digit, so "12ab" gives 12, and saturates the result.
// "99999999999999999999" gives INT64_MAX and "-9223372036854775808" gives INT64_MIN.
std::int64_t textAsInteger(std::string_view text) {
  text = skipBlanks(text);
  const bool negative = text.starts_with('-');
  if (negative || text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t magnitude = 0;
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // |INT64_MIN|
  for (const char digit : text) {
    if (digit < '0' || digit > '9') break;
    const auto value = static_cast<std::uint64_t>(digit - '0');
    // Caps at 2^63 before multiplying would pass it; once capped, the value stays there. The floor
    // division keeps the test exact for whole numbers.
    magnitude = magnitude > (kLimit - value) / 10 ? kLimit : magnitude * 10 + value;
  }
  if (negative)
    return magnitude >= kLimit ? std::numeric_limits<std::int64_t>::min()
                               : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(std::min(magnitude, kLimit - 1));
}

std::int64_t doubleAsInteger(double number) {
  if (std::isnan(number)) return 0;
  // 2^63 is exactly representable as a double, so values at or above it saturate. Everything else
  // is truncated toward zero, and NaN gives 0.
  if (number >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (number < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(number);
}

// `to_chars` gives the shortest text that reads back to the same number; for example, 0.1 gives
// "0.1". A failure gives an empty string.
std::string doubleAsText(double number) {
  char buffer[32];
  const auto [end, failed] = std::to_chars(buffer, buffer + sizeof buffer, number);
  return failed == std::errc() ? std::string(buffer, end) : std::string();
}

}  // namespace

std::shared_ptr<UserDefaults> UserDefaults::standard() {
  // Asked before taking the registry lock: the main bundle has its own.
  const auto identifier = Bundle::main()->bundleIdentifier();
  const bool usable = identifier && fs::isUsableFileName(*identifier);
  // Falls back to "tessary" when the identifier is missing or would not make a single file name.
  return sharedInstance(preferencesFile(usable ? std::string_view(*identifier) : kDefaultDomain));
}

std::shared_ptr<UserDefaults> UserDefaults::suite(std::string_view name) {
  // Refuses names such as "", ".." or any name holding '/'.
  if (!fs::isUsableFileName(name)) return nullptr;
  // An application group's defaults live in its shared container, where its extensions read them.
  if (const auto container = fs::containerForApplicationGroup(name)) {
    return sharedInstance(*container / "Library" / "Preferences" / (std::string(name) + ".plist"));
  }
  return sharedInstance(preferencesFile(name));
}

void UserDefaults::resetSharedInstances() {
  std::map<std::filesystem::path, std::shared_ptr<UserDefaults>> forgotten;
  {
    std::lock_guard lock(registryMutex());
    // The registry is emptied under its lock and the files are written after the lock is released.
    // Callers still holding the old instances keep them.
    forgotten.swap(registry());
  }
  // The next instance reads the file: it must find every change already made.
  for (const auto& [file, instance] : forgotten) instance->persist();
}

// A missing file reads as empty and is not logged. An unreadable file, a root that is not a
// dictionary, skipped entries, or values that cannot be written back all set
// `keepOriginalBeforeWriting_`. The first write then saves the old file aside before replacing it.
UserDefaults::UserDefaults(std::filesystem::path file) : file_(std::move(file)) {
  Error error;
  std::vector<PropertyListSkippedEntry> skipped;
  auto contents = readPropertyListFile(file_, &error, nullptr, &skipped);
  if (!contents) {
    if (error.code() != kFileReadNoSuchFileError) {
      std::fprintf(stderr, "UserDefaults: reading %s as empty, it is unreadable: %s\n",
                   file_.c_str(), error.localizedDescription().c_str());
      keepOriginalBeforeWriting_ = true;
    }
    return;
  }
  auto* values = contents->asDictionary();
  if (!values) {
    std::fprintf(stderr, "UserDefaults: reading %s as empty, its root is not a dictionary\n",
                 file_.c_str());
    keepOriginalBeforeWriting_ = true;
    return;
  }
  for (const auto& entry : skipped) {
    std::fprintf(stderr, "UserDefaults: leaving \"%s\" in %s out, it is unreadable: %s\n",
                 printable(entry.key).c_str(), file_.c_str(), entry.reason.c_str());
    keepOriginalBeforeWriting_ = true;
  }
  values_ = std::move(*values);
  // Another program may have stored what set() refuses (text with a zero character or not UTF-8).
  // Such an entry is read as it is, but cannot be written back: the writes leave it out.
  for (const auto& [key, value] : values_) {
    if (!isValidPropertyList(key) || !isValidPropertyList(value)) {
      const auto* name = key.asString();
      std::fprintf(stderr,
                   "UserDefaults: \"%s\" in %s cannot be written back: not a property-list value\n",
                   name ? printable(*name).c_str() : "", file_.c_str());
      // Such keys are removed from every snapshot that `persist()` writes, until the key is set or
      // removed.
      unwritableKeys_.push_back(key);
      keepOriginalBeforeWriting_ = true;
    }
  }
}

UserDefaults::~UserDefaults() {
  persist();
}

bool UserDefaults::set(std::string_view key, Value value) {
  // A null value means removal.
  if (value.isNull()) return remove(key);
  if (!isValidPropertyList(Value(key)) || !isValidPropertyList(value)) {
    std::fprintf(stderr, "UserDefaults: not storing \"%.*s\" in %s: not a property-list value\n",
                 static_cast<int>(key.size()), key.data(), file_.c_str());
    return false;
  }
  {
    std::lock_guard lock(valuesMutex_);
    const auto* existing = values_.find(key);
    // The generation is raised only for a real change; `persist()` skips writing while the
    // generation matches the one last written.
    if (!existing || *existing != value) {
      forgetUnwritable(key);
      values_.set(std::string(key), std::move(value));
      ++generation_;
    }
  }
  // Also for an unchanged value: an earlier write of it may have failed.
  return persist();
}

bool UserDefaults::remove(std::string_view key) {
  {
    std::lock_guard lock(valuesMutex_);
    forgetUnwritable(key);
    if (values_.erase(Value(key))) ++generation_;
  }
  return persist();
}

// Like `set()`, but the file is written later on the write queue, and true means only that the
// value was accepted. A null value removes the key. An unchanged value, or a removal of an absent
// key, neither raises the generation nor schedules a write.
bool UserDefaults::setDeferringWrite(std::string_view key, Value value) {
  if (!value.isNull() && (!isValidPropertyList(Value(key)) || !isValidPropertyList(value))) {
    std::fprintf(stderr, "UserDefaults: not storing \"%.*s\" in %s: not a property-list value\n",
                 static_cast<int>(key.size()), key.data(), file_.c_str());
    return false;
  }
  {
    std::lock_guard lock(valuesMutex_);
    forgetUnwritable(key);
    if (value.isNull()) {
      if (!values_.erase(Value(key))) return true;
    } else {
      if (const auto* existing = values_.find(key); existing && *existing == value) return true;
      values_.set(std::string(key), std::move(value));
    }
    ++generation_;
  }
  scheduleWrite();
  return true;
}

void UserDefaults::scheduleWrite() {
  std::weak_ptr<UserDefaults> weakSelf = weak_from_this();
  if (weakSelf.expired()) {
    persist();  // nothing could keep this instance alive until a background write
    return;
  }
  {
    std::lock_guard lock(valuesMutex_);
    if (writeScheduled_) return;  // the queued write takes this change in
    writeScheduled_ = true;
  }
  rememberDeferringInstance(weakSelf);
  // The task holds only a weak pointer, so it does not keep the instance alive.
  writeQueue().async([weakSelf] {
    // Gone: its destructor wrote what was pending.
    const auto self = weakSelf.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->valuesMutex_);
      // The flag is cleared before writing, so a change made during this write schedules another
      // one.
      self->writeScheduled_ = false;
    }
    self->persist();
  });
}

// Returns a copy taken under the lock.
std::optional<Value> UserDefaults::object(std::string_view key) const {
  std::lock_guard lock(valuesMutex_);
  if (const auto* value = values_.find(key)) return *value;
  return std::nullopt;
}

// Numbers and flags are turned into text; for example, int64 42 gives "42", the double 2.5 gives
// "2.5" and true gives "1". Values of other kinds give nothing.
std::optional<std::string> UserDefaults::string(std::string_view key) const {
  const auto value = object(key);
  if (!value) return std::nullopt;
  if (const auto* text = value->asString()) return *text;
  if (const auto* number = value->asInt64()) return std::to_string(*number);
  if (const auto* number = value->asUInt64()) return std::to_string(*number);
  if (const auto* number = value->asDouble()) return doubleAsText(*number);
  if (const auto* flag = value->asBool()) return *flag ? "1" : "0";
  return std::nullopt;
}

std::optional<Data> UserDefaults::data(std::string_view key) const {
  auto value = object(key);
  // Only data values are returned; nothing is converted.
  if (value && value->isData()) return *value->asData();
  return std::nullopt;
}

std::optional<Dictionary> UserDefaults::dictionary(std::string_view key) const {
  auto value = object(key);
  if (value && value->isDictionary()) return std::move(*value->asDictionary());
  return std::nullopt;
}

// Text goes through `textAsBoolean` and numbers are true when nonzero. Anything else goes through
// `toInt64`, defaulting to false.
bool UserDefaults::boolean(std::string_view key) const {
  const auto value = object(key);
  if (!value) return false;
  if (const auto* text = value->asString()) return textAsBoolean(*text);
  if (const auto* number = value->asDouble()) return *number != 0;
  if (const auto* number = value->asUInt64()) return *number != 0;
  return value->toInt64().value_or(0) != 0;
}

double UserDefaults::doubleValue(std::string_view key) const {
  const auto value = object(key);
  if (!value) return 0;
  if (const auto* text = value->asString()) return textAsDouble(*text);
  return value->toDouble().value_or(0);
}

// Text goes through `textAsInteger`, so "-3.7" gives -3. Doubles are truncated and saturated, so
// 1e30 gives INT64_MAX. UInt64 values above INT64_MAX are clamped.
std::int64_t UserDefaults::integer(std::string_view key) const {
  const auto value = object(key);
  if (!value) return 0;
  if (const auto* text = value->asString()) return textAsInteger(*text);
  if (const auto* number = value->asDouble()) return doubleAsInteger(*number);
  if (const auto* number = value->asUInt64()) {
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(*number, std::numeric_limits<std::int64_t>::max()));
  }
  return value->toInt64().value_or(0);
}

Dictionary UserDefaults::dictionaryRepresentation() const {
  std::lock_guard lock(valuesMutex_);
  return values_;
}

// Returns true when nothing is pending.
bool UserDefaults::synchronize() {
  return persist();
}

// Every caller shown holds `valuesMutex_`.
void UserDefaults::forgetUnwritable(std::string_view key) {
  std::erase(unwritableKeys_, Value(key));
}

// `fileMutex_` keeps one write at a time. The snapshot is taken under `valuesMutex_`, which is
// then released, so `set()` is not held up by the file write. A change made during the write has a
// higher generation than the one recorded, so a later `persist()` writes it.
bool UserDefaults::persist() {
  std::lock_guard fileLock(fileMutex_);
  Dictionary snapshot;
  std::uint64_t generation;
  {
    std::lock_guard lock(valuesMutex_);
    generation = generation_;
    if (generation == writtenGeneration_) return true;
    snapshot = values_;
    for (const auto& key : unwritableKeys_) snapshot.erase(key);
  }
  Error error;
  if (keepOriginalBeforeWriting_) {
    if (!keepOriginal(&error)) {
      std::fprintf(stderr, "UserDefaults: not writing %s, its original could not be kept: %s\n",
                   file_.c_str(), error.localizedDescription().c_str());
      return false;
    }
    // Cleared once the copy exists, so later writes make no further copies, even if this one
    // fails.
    keepOriginalBeforeWriting_ = false;
  }
  const auto bytes =
      writePropertyList(Value(std::move(snapshot)), PropertyListFormat::binary, &error);
  if (bytes && fs::writeFileAtomically(file_, *bytes, &error)) {
    writtenGeneration_ = generation;
    return true;
  }
  std::fprintf(stderr, "UserDefaults: could not write %s: %s\n", file_.c_str(),
               error.localizedDescription().c_str());
  return false;
}

// Returns true when there is no file to keep. Otherwise it tries a hard link under the first free
// name and falls back to a copy. For example, with prefs.plist.original already present, the copy
// is prefs.plist.original-2.
bool UserDefaults::keepOriginal(Error* error) {
  std::error_code failure;
  if (!std::filesystem::exists(file_, failure) && !failure) return true;  // nothing left to keep
  // Never over an earlier copy: the first free name of "<file>.original", "<file>.original-2", ...
  constexpr int kAttempts = 1000;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    auto aside = file_;
    aside += attempt == 1 ? std::string(".original") : ".original-" + std::to_string(attempt);
    if (std::filesystem::exists(aside, failure)) continue;
    // A second name for the same file: the atomic write replaces the name, not the bytes.
    std::filesystem::create_hard_link(file_, aside, failure);
    if (failure && failure != std::errc::file_exists) {
      // A file system without hard links: a copy does.
      std::filesystem::copy_file(file_, aside, std::filesystem::copy_options::none, failure);
    }
    // A name taken between the check and the link or copy moves on to the next name.
    if (failure == std::errc::file_exists) continue;
    if (failure) {
      if (error) {
        *error = Error::withDescription(
            std::string(kPOSIXErrorDomain), failure.value(),
            "copying " + file_.string() + " to " + aside.string() + ": " + failure.message());
      }
      return false;
    }
    std::fprintf(stderr,
                 "UserDefaults: kept the original of %s as %s, it holds what could not be kept\n",
                 file_.c_str(), aside.c_str());
    return true;
  }
  // All 1000 names are already taken.
  if (error) {
    *error = Error::withDescription(std::string(kPropertyListErrorDomain), kFileReadUnknownError,
                                    "No free name beside “" + file_.string() + "”.");
  }
  return false;
}

}  // namespace platform
