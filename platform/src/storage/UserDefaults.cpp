#include "platform/UserDefaults.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <system_error>

#include "platform/ApplicationPaths.h"
#include "platform/Bundle.h"
#include "platform/Error.h"
#include "platform/PropertyList.h"

namespace platform {
namespace {

constexpr std::string_view kDefaultDomain = "tessary";

std::mutex& registryMutex() {
  static std::mutex mutex;
  return mutex;
}

std::map<std::filesystem::path, std::shared_ptr<UserDefaults>>& registry() {
  static std::map<std::filesystem::path, std::shared_ptr<UserDefaults>> instances;
  return instances;
}

bool isUsableFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.size() <= 200 &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::filesystem::path preferencesFile(std::string_view domain) {
  return ApplicationPaths::current().dataFolder / "Preferences" / (std::string(domain) + ".plist");
}

std::shared_ptr<UserDefaults> sharedInstance(const std::filesystem::path& file) {
  std::lock_guard lock(registryMutex());
  auto& instance = registry()[file];
  if (!instance) instance = std::make_shared<UserDefaults>(file);
  return instance;
}

std::string systemFailure(const char* what) {
  return std::string(what) + ": " + std::error_code(errno, std::system_category()).message();
}

// Replaces `file` so that a crash at any moment leaves either the old or the new content: the
// bytes go to a temporary file in the same folder, reach the disk, and are renamed over the file;
// the folder is synced so that the rename itself survives.
bool writeFileAtomically(const std::filesystem::path& file, const Data& bytes,
                         std::string& failure) {
  const auto folder = file.parent_path();
  std::error_code failed;
  std::filesystem::create_directories(folder, failed);
  if (failed) {
    failure = "cannot create the folder: " + failed.message();
    return false;
  }
  auto temporary = (folder / ("." + file.filename().string() + ".XXXXXX")).string();
  const int descriptor = mkostemp(temporary.data(), O_CLOEXEC);
  if (descriptor < 0) {
    failure = systemFailure("cannot create a temporary file");
    return false;
  }
  bool written = true;
  std::size_t done = 0;
  while (written && done < bytes.size()) {
    const auto count = ::write(descriptor, bytes.data() + done, bytes.size() - done);
    if (count >= 0) {
      done += static_cast<std::size_t>(count);
    } else if (errno != EINTR) {
      failure = systemFailure("write");
      written = false;
    }
  }
  if (written && ::fsync(descriptor) != 0) {
    failure = systemFailure("fsync");
    written = false;
  }
  if (::close(descriptor) != 0 && written) {
    failure = systemFailure("close");
    written = false;
  }
  if (written && std::rename(temporary.c_str(), file.c_str()) != 0) {
    failure = systemFailure("rename");
    written = false;
  }
  if (!written) {
    ::unlink(temporary.c_str());
    return false;
  }
  if (const int folderDescriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      folderDescriptor >= 0) {
    ::fsync(folderDescriptor);
    ::close(folderDescriptor);
  }
  return true;
}

std::string_view skipBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || (text.front() >= '\t' && text.front() <= '\r'))) {
    text.remove_prefix(1);
  }
  return text;
}

bool textAsBoolean(std::string_view text) {
  text = skipBlanks(text);
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  while (!text.empty() && text.front() == '0') text.remove_prefix(1);
  if (text.empty()) return false;
  const char first = text.front();
  return first == 'Y' || first == 'y' || first == 'T' || first == 't' ||
         (first >= '1' && first <= '9');
}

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

std::int64_t textAsInteger(std::string_view text) {
  text = skipBlanks(text);
  const bool negative = text.starts_with('-');
  if (negative || text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t magnitude = 0;
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // |INT64_MIN|
  for (const char digit : text) {
    if (digit < '0' || digit > '9') break;
    const auto value = static_cast<std::uint64_t>(digit - '0');
    magnitude = magnitude > (kLimit - value) / 10 ? kLimit : magnitude * 10 + value;
  }
  if (negative)
    return magnitude >= kLimit ? std::numeric_limits<std::int64_t>::min()
                               : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(std::min(magnitude, kLimit - 1));
}

std::int64_t doubleAsInteger(double number) {
  if (std::isnan(number)) return 0;
  if (number >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (number < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(number);
}

std::string doubleAsText(double number) {
  char buffer[32];
  const auto [end, failed] = std::to_chars(buffer, buffer + sizeof buffer, number);
  return failed == std::errc() ? std::string(buffer, end) : std::string();
}

}  // namespace

std::shared_ptr<UserDefaults> UserDefaults::standard() {
  // Asked before taking the registry lock: the main bundle has its own.
  const auto identifier = Bundle::main()->bundleIdentifier();
  const bool usable = identifier && isUsableFileName(*identifier);
  return sharedInstance(preferencesFile(usable ? std::string_view(*identifier) : kDefaultDomain));
}

std::shared_ptr<UserDefaults> UserDefaults::suite(std::string_view name) {
  if (!isUsableFileName(name)) return nullptr;
  return sharedInstance(preferencesFile(name));
}

void UserDefaults::resetSharedInstances() {
  std::map<std::filesystem::path, std::shared_ptr<UserDefaults>> forgotten;
  std::lock_guard lock(registryMutex());
  forgotten.swap(registry());
}

UserDefaults::UserDefaults(std::filesystem::path file) : file_(std::move(file)) {
  Error error;
  auto contents = readPropertyListFile(file_, &error);
  if (!contents) {
    if (error.code() != kFileReadNoSuchFileError) {
      std::fprintf(stderr, "UserDefaults: reading %s as empty, it is unreadable: %s\n",
                   file_.c_str(), error.localizedDescription().c_str());
    }
    return;
  }
  if (auto* values = contents->asDictionary()) {
    values_ = std::move(*values);
  } else {
    std::fprintf(stderr, "UserDefaults: reading %s as empty, its root is not a dictionary\n",
                 file_.c_str());
  }
}

bool UserDefaults::set(std::string_view key, Value value) {
  if (value.isNull()) {
    remove(key);
    return true;
  }
  if (key.find('\0') != std::string_view::npos || !isValidPropertyList(value)) {
    std::fprintf(stderr, "UserDefaults: not storing \"%.*s\" in %s: not a property-list value\n",
                 static_cast<int>(key.size()), key.data(), file_.c_str());
    return false;
  }
  {
    std::lock_guard lock(valuesMutex_);
    if (const auto* existing = values_.find(key); existing && *existing == value) return true;
    values_.set(std::string(key), std::move(value));
    ++generation_;
  }
  persist();
  return true;
}

void UserDefaults::remove(std::string_view key) {
  {
    std::lock_guard lock(valuesMutex_);
    if (!values_.erase(Value(key))) return;
    ++generation_;
  }
  persist();
}

std::optional<Value> UserDefaults::object(std::string_view key) const {
  std::lock_guard lock(valuesMutex_);
  if (const auto* value = values_.find(key)) return *value;
  return std::nullopt;
}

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
  if (value && value->isData()) return *value->asData();
  return std::nullopt;
}

std::optional<Dictionary> UserDefaults::dictionary(std::string_view key) const {
  auto value = object(key);
  if (value && value->isDictionary()) return std::move(*value->asDictionary());
  return std::nullopt;
}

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

bool UserDefaults::synchronize() {
  return persist();
}

bool UserDefaults::persist() {
  std::lock_guard fileLock(fileMutex_);
  Value snapshot;
  std::uint64_t generation;
  {
    std::lock_guard lock(valuesMutex_);
    generation = generation_;
    if (generation == writtenGeneration_) return true;
    snapshot = values_;
  }
  Error error;
  const auto bytes = writePropertyList(snapshot, PropertyListFormat::binary, &error);
  std::string failure = bytes ? std::string() : error.localizedDescription();
  if (bytes && writeFileAtomically(file_, *bytes, failure)) {
    writtenGeneration_ = generation;
    return true;
  }
  std::fprintf(stderr, "UserDefaults: could not write %s: %s\n", file_.c_str(), failure.c_str());
  return false;
}

}  // namespace platform
