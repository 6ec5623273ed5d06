/*
 * Keeps one process-wide set of entitlements behind a mutex and builds new sets by parsing JSON.
 * current returns a copy taken under the lock, and setCurrent replaces the whole value, so a
 * reader never sees a half-written set. fromJson accepts an object whose optional "appGroups"
 * entry is a list of texts; any other shape yields no value and a corrupt-read JSON error.
 */
#include "platform/Entitlements.h"

#include <algorithm>
#include <mutex>

#include "platform/Json.h"

namespace platform {
namespace {

std::mutex& currentMutex() {
  static std::mutex mutex;
  return mutex;
}

// Function-local statics are built on first use, so the mutex and the value exist before any
// caller reaches them, whatever the static initialization order.
Entitlements& currentEntitlements() {
  static Entitlements entitlements;
  return entitlements;
}

Error malformed(std::string reason) {
  return Error::withDescription(std::string(kJsonErrorDomain), kJsonReadCorruptError,
                                "The entitlements " + reason);
}

}  // namespace

Entitlements Entitlements::current() {
  std::lock_guard lock(currentMutex());
  return currentEntitlements();
}

void Entitlements::setCurrent(Entitlements entitlements) {
  std::lock_guard lock(currentMutex());
  currentEntitlements() = std::move(entitlements);
}

std::optional<Entitlements> Entitlements::fromJson(std::string_view text, Error* error) {
  Error parseError;
  const auto document = parseJson(text, &parseError);
  if (!document) {
    if (error) *error = parseError;
    return std::nullopt;
  }
  if (!document->isDictionary()) {
    if (error) *error = malformed("are not a JSON object");
    return std::nullopt;
  }
  const Value* groups = (*document)["appGroups"];
  // A missing "appGroups" key is not an error; the result is default-constructed entitlements.
  if (!groups) return Entitlements();
  const auto* list = groups->asArray();
  if (!list) {
    if (error) *error = malformed("list their \"appGroups\" as something other than a list");
    return std::nullopt;
  }
  std::vector<std::string> identifiers;
  for (const auto& group : *list) {
    const auto* identifier = group.asString();
    // One non-text entry rejects the whole list; no partial set is returned.
    if (!identifier) {
      if (error) *error = malformed("name an application group with something other than text");
      return std::nullopt;
    }
    identifiers.push_back(*identifier);
  }
  return Entitlements(std::move(identifiers));
}

// Linear search with exact comparison, so duplicates in the list do no harm.
bool Entitlements::allowsApplicationGroup(std::string_view identifier) const {
  return std::find(applicationGroups_.begin(), applicationGroups_.end(), identifier) !=
         applicationGroups_.end();
}

}  // namespace platform
