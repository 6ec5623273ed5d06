/*
 * Describes the device the application runs on. Device::current returns one shared Device that is
 * built on first use from an optional property-list profile in the data folder, or from an empty
 * profile when the file is absent or unreadable. setCurrentProfile and resetCurrent replace or
 * drop that instance, all under one mutex. Each Device answers from its profile, falling back to
 * the host: uname for the machine name, a process-wide random vendor identifier, and meminfo/statm
 * files under the profile's proc folder or sysconf for memory.
 */
#include "platform/ui/Device.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <system_error>

#include "platform/ApplicationPaths.h"
#include "platform/PropertyList.h"

namespace platform::ui {
namespace {

std::mutex& currentMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<const Device>& currentDevice() {
  static std::shared_ptr<const Device> device;
  return device;
}

std::string unameMachine() {
  struct utsname names {};
  if (::uname(&names) != 0) return {};
  // names.machine is a fixed array, so the string stops at its first zero byte.
  return std::string(names.machine);  // up to the first zero byte
}

// One identifier for the whole process, as the system keeps it for the installation.
UUID processVendorIdentifier() {
  // Created once on first use, so every Device in the process shares the same identifier.
  static const UUID identifier = UUID::random();
  return identifier;
}

std::uint64_t pageSize() {
  const long size = ::sysconf(_SC_PAGESIZE);
  // A failed sysconf (-1) becomes 0.
  return size > 0 ? static_cast<std::uint64_t>(size) : 0;
}

std::optional<std::uint64_t> parseUnsigned(std::string_view text) {
  std::uint64_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [stop, failure] = std::from_chars(text.data(), end, value);
  // Only a complete decimal number is accepted: "12" gives 12, while "12k", "" and "-3" give
  // nothing.
  if (failure != std::errc() || stop != end || text.empty()) return std::nullopt;
  return value;
}

// a * b, or nothing when it does not fit.
std::optional<std::uint64_t> multiplied(std::uint64_t a, std::uint64_t b) {
  // Overflow check before multiplying; for example, a = 2^33 and b = 2^32 exceed 2^64 - 1 and give
  // nothing.
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::nullopt;
  return a * b;
}

std::optional<std::uint64_t> memTotalBytes(const std::filesystem::path& meminfo) {
  std::ifstream in(meminfo);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name, amount, unit;
    // Only the "MemTotal:" line counts; a line such as "MemTotal:  16318464 kB" yields 16318464 ×
    // 1024 bytes.
    if (!(fields >> name >> amount) || name != "MemTotal:") continue;
    fields >> unit;
    const auto kilobytes = parseUnsigned(amount);
    // A missing unit is accepted; any unit other than kB fails rather than being guessed.
    if (!kilobytes || (!unit.empty() && unit != "kB")) return std::nullopt;
    return multiplied(*kilobytes, 1024);
  }
  return std::nullopt;
}

Error profileError(std::int64_t code, const std::filesystem::path& file, std::string reason) {
  return Error::withDescription(std::string(kPropertyListErrorDomain), code,
                                "The device profile " + file.string() + " " + reason);
}

// Copies the text under `key` into `out`; clears `ok` when the entry is not text.
void readText(const Dictionary& plist, std::string_view key, std::string& out, bool& ok) {
  const Value* value = plist.find(key);
  if (!value) return;
  if (const auto* text = value->asString()) {
    out = *text;
  } else {
    ok = false;
  }
}

std::shared_ptr<const Device> deviceFromProfileFile() {
  const auto file = ApplicationPaths::current().dataFolder / kDeviceProfileFileName;
  std::error_code failed;
  if (!std::filesystem::exists(file, failed))
    return std::make_shared<const Device>(DeviceProfile{});
  Error error;
  auto profile = Device::readProfile(file, &error);
  if (!profile) {
    // An unreadable profile is reported and ignored rather than stopping the application.
    std::fprintf(stderr, "Device: ignoring %s: %s\n", file.c_str(),
                 error.localizedDescription().c_str());
    return std::make_shared<const Device>(DeviceProfile{});
  }
  return std::make_shared<const Device>(std::move(*profile));
}

}  // namespace

// Built lazily under the lock, so concurrent first calls build only one Device.
std::shared_ptr<const Device> Device::current() {
  std::lock_guard lock(currentMutex());
  auto& device = currentDevice();
  if (!device) device = deviceFromProfileFile();
  return device;
}

void Device::setCurrentProfile(DeviceProfile profile) {
  // Built before the lock is taken. The old device moves into the local variable and is released
  // after the lock, because locals are destroyed in reverse order.
  auto device = std::make_shared<const Device>(std::move(profile));
  std::lock_guard lock(currentMutex());
  currentDevice().swap(device);
}

void Device::resetCurrent() {
  // forgotten is declared before the lock, so the previous device is released only after the mutex
  // is unlocked; the next current() then reloads from the file.
  std::shared_ptr<const Device> forgotten;
  std::lock_guard lock(currentMutex());
  forgotten.swap(currentDevice());
}

std::optional<DeviceProfile> Device::readProfile(const std::filesystem::path& file, Error* error) {
  Error readError;
  const auto root = readPropertyListFile(file, &readError);
  if (!root) {
    if (error) *error = readError;
    return std::nullopt;
  }
  const auto* plist = root->asDictionary();
  if (!plist) {
    if (error) *error = profileError(kPropertyListReadCorruptError, file, "is not a dictionary");
    return std::nullopt;
  }

  DeviceProfile profile;
  bool ok = true;
  std::string machine, procFolder;
  // Presence is recorded separately, so that a key holding an empty string still sets the optional
  // rather than leaving it empty.
  const bool hasMachine = plist->contains("Machine");
  const bool hasProcFolder = plist->contains("ProcFolder");
  readText(*plist, "SystemName", profile.systemName, ok);
  readText(*plist, "SystemVersion", profile.systemVersion, ok);
  readText(*plist, "Model", profile.model, ok);
  readText(*plist, "Machine", machine, ok);
  readText(*plist, "ProcFolder", procFolder, ok);
  if (hasMachine) profile.machine = machine;
  if (hasProcFolder) profile.procFolder = procFolder;

  if (const Value* vendor = plist->find(std::string_view("IdentifierForVendor"))) {
    if (const auto* text = vendor->asString()) {
      profile.identifierForVendor = UUID::fromString(*text);
      ok = ok && profile.identifierForVendor.has_value();
    } else if (const auto* flag = vendor->asBool(); flag && !*flag) {
      profile.hasIdentifierForVendor = false;
    } else {
      ok = false;
    }
  }

  // Any entry of the wrong type rejects the whole profile instead of keeping part of it.
  if (!ok) {
    if (error) *error = profileError(kPropertyListReadCorruptError, file, "has a malformed entry");
    return std::nullopt;
  }
  return profile;
}

// machine_ is read from profile_, which has already been moved in; when the profile names no
// machine, uname's machine field is used.
Device::Device(DeviceProfile profile)
    : profile_(std::move(profile)), machine_(profile_.machine.value_or(unameMachine())) {}

std::optional<UUID> Device::identifierForVendor() const {
  if (!profile_.hasIdentifierForVendor) return std::nullopt;
  // A profile without an explicit UUID gets the process-wide random one, unless the profile turned
  // it off.
  return profile_.identifierForVendor.value_or(processVendorIdentifier());
}

// Compares up to three dot-separated numbers, and a missing or non-numeric part counts as 0.
// "17.2" against (17, 1, 0) returns true at the second part (2 > 1). "17" against (17, 0, 1)
// returns false at the third part (0 < 1). Equal versions return true.
bool Device::isSystemVersionAtLeast(int major, int minor, int patch) const {
  const int wanted[3] = {major, minor, patch};
  std::string_view rest = profile_.systemVersion;
  for (int index = 0; index < 3; ++index) {
    const auto dot = rest.find('.');
    const auto part = rest.substr(0, dot);
    int number = 0;
    const auto [stop, failure] = std::from_chars(part.data(), part.data() + part.size(), number);
    if (failure != std::errc() || stop != part.data() + part.size()) number = 0;
    if (number != wanted[index]) return number > wanted[index];
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  return true;
}

std::uint64_t Device::physicalMemory() const {
  // meminfo under the profile's proc folder is tried first, then physical pages × page size;
  // failure or overflow gives 0.
  if (const auto bytes = memTotalBytes(profile_.procFolder / "meminfo")) return *bytes;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  if (pages <= 0) return 0;
  return multiplied(static_cast<std::uint64_t>(pages), pageSize()).value_or(0);
}

std::optional<std::uint64_t> Device::residentSize() const {
  // statm's first field is the total size and its second the resident pages, which are converted
  // to bytes with the page size.
  std::ifstream in(profile_.procFolder / "self" / "statm");
  std::string size, resident;
  if (!(in >> size >> resident)) return std::nullopt;
  const auto pages = parseUnsigned(resident);
  if (!pages) return std::nullopt;
  return multiplied(*pages, pageSize());
}

}  // namespace platform::ui
