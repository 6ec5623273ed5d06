// User defaults: small named values that outlive the process, one binary property list per
// domain under "<data>/Preferences". The standard defaults use the file named after the main
// bundle's identifier (else "tessary"); a suite uses "<suite name>.plist", except the suite of an
// application group that the entitlements list, which lives in the group's container as
// "Library/Preferences/<group>.plist" (FileSystem.h). There is one shared instance per file in
// the process.
//
// The in-memory copy is authoritative. Every change is written through to the file at once
// (atomically: temporary file, fsync, rename, fsync of the folder), outside the lock that guards
// the values, so readers never wait for the disk. A file that cannot be read is reported on stderr
// and read as empty; it stays untouched until the next change. An entry of the file that cannot
// be read is reported and left out; the others are read. An entry that set() would refuse
// (written by another program: text with a zero character or not UTF-8) is read as it is, but
// the writes leave it out until it is set or removed. Whenever the file holds more than a write
// would keep, the first write keeps the original beside it first ("<file>.original", or
// "<file>.original-2" and so on when that exists), named on stderr, and writes nothing while it
// cannot. Safe to use from any thread.
//
// A caller that rewrites a large value often (the push SDK's statistics queue on every click) uses
// setDeferringWrite(): the file is then written on a background queue, one write taking in every
// change made meanwhile. synchronize(), forgetting the shared instances, the end of an instance
// and an orderly process exit write what is still pending; a crash loses only the changes that no
// background write had finished with (the write in progress and those made while it ran).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Value.h"

namespace platform {

class Error;

class UserDefaults : public std::enable_shared_from_this<UserDefaults> {
 public:
  static std::shared_ptr<UserDefaults> standard();
  // Nothing for a name that cannot name a file of its own (empty, ".", "..", holding "/" or a
  // zero character). A name that picks the same file as the standard defaults shares its instance.
  static std::shared_ptr<UserDefaults> suite(std::string_view name);
  // Forgets the shared instances, so that the next standard()/suite() reads the files again (as a
  // new process would). Instances still held elsewhere keep working on their files.
  static void resetSharedInstances();

  // Opens the file directly, without sharing; for tests and tools.
  explicit UserDefaults(std::filesystem::path file);
  // Writes what is still pending.
  ~UserDefaults();
  UserDefaults(const UserDefaults&) = delete;
  UserDefaults& operator=(const UserDefaults&) = delete;

  // Stores `value` under `key`; a null value removes the key. Returns false, and changes
  // nothing, when the value cannot be kept in a property list (a null inside it, a dictionary
  // key that is not text, text with a zero character or not UTF-8). Also returns false when the
  // file could not be written: the value is then kept in memory, and the next change or
  // synchronize() tries again.
  bool set(std::string_view key, Value value);
  // Stores `value` as set() does, but leaves the file to a background write (see above), so the
  // caller never waits for the disk. Returns false, and changes nothing, only for a value that
  // set() refuses; a background write that fails is reported on stderr and tried again by the
  // next change or synchronize(). An instance that is not held by a shared pointer writes at once.
  bool setDeferringWrite(std::string_view key, Value value);
  // Returns false when the file could not be written (the key stays removed in memory).
  bool remove(std::string_view key);

  std::optional<Value> object(std::string_view key) const;
  // Text, or a number (a boolean reads 1 or 0) rendered as text; else nothing.
  std::optional<std::string> string(std::string_view key) const;
  std::optional<Data> data(std::string_view key) const;
  std::optional<Dictionary> dictionary(std::string_view key) const;
  // A boolean; a number other than zero; text starting (after blanks, a sign and zeros) with
  // "Y", "y", "T", "t" or a digit 1-9, as in "YES", "true" or "1". Anything else is false.
  bool boolean(std::string_view key) const;
  // A number, or text that starts with a decimal number; else 0.
  double doubleValue(std::string_view key) const;
  // A number truncated toward zero (saturating at the 64-bit limits), or text that starts with a
  // decimal integer; else 0.
  std::int64_t integer(std::string_view key) const;

  Dictionary dictionaryRepresentation() const;

  // Makes sure the latest values are on disk, writing them when an earlier write failed.
  // Returns whether the file now holds them.
  bool synchronize();

  const std::filesystem::path& filePath() const { return file_; }

 private:
  bool persist();
  // Keeps the file as it is under a free name beside it; true when done or nothing is there.
  bool keepOriginal(Error* error);
  void forgetUnwritable(std::string_view key);  // with valuesMutex_ held
  // Queues one background write unless one is queued already.
  void scheduleWrite();

  const std::filesystem::path file_;

  mutable std::mutex valuesMutex_;
  Dictionary values_;             // guarded by valuesMutex_
  std::uint64_t generation_ = 0;  // guarded by valuesMutex_; counts changes
  bool writeScheduled_ = false;   // guarded by valuesMutex_; a background write is queued

  std::mutex fileMutex_;                 // serialises writes of the file
  std::uint64_t writtenGeneration_ = 0;  // guarded by fileMutex_; the generation on disk
  // Guarded by fileMutex_: the file holds what the writes would not keep, and no copy is made yet.
  bool keepOriginalBeforeWriting_ = false;
  std::vector<Value> unwritableKeys_;  // guarded by valuesMutex_; read, but left out of writes
};

}  // namespace platform
