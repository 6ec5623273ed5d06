#include "platform/UUID.h"

#include <pthread.h>
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <random>
#include <span>

namespace platform {
namespace {

void fillRandom(std::span<std::uint8_t> bytes) {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const auto got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      break;
    }
  }
  if (filled == bytes.size()) return;
  // Kernels without getrandom(): the standard library's device source.
  std::random_device device;
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(device());
}

// Bumped in a child process after fork(), whose copy of a thread's unused random bytes must not
// repeat the parent's identifiers.
std::atomic<unsigned> forkGeneration{0};

// Random bytes drawn from the system a few identifiers at a time, one system call less for most
// identifiers; each byte is handed out once and wiped.
struct RandomPool {
  std::array<std::uint8_t, 16 * UUID::Bytes().size()> bytes{};
  std::size_t next = bytes.size();
  unsigned generation = 0;

  void take(UUID::Bytes& out) {
    static const bool forkHandled = [] {
      pthread_atfork(nullptr, nullptr, [] { forkGeneration.fetch_add(1); });
      return true;
    }();
    (void)forkHandled;
    const unsigned current = forkGeneration.load(std::memory_order_relaxed);
    if (next + out.size() > bytes.size() || generation != current) {
      fillRandom(bytes);
      next = 0;
      generation = current;
    }
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(next), out.size(), out.begin());
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(next), out.size(), 0);
    next += out.size();
  }
};

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isHyphenPosition(std::size_t i) {
  return i == 8 || i == 13 || i == 18 || i == 23;
}

}  // namespace

UUID UUID::random() {
  thread_local RandomPool pool;
  Bytes bytes;
  pool.take(bytes);
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return UUID(bytes);
}

std::optional<UUID> UUID::fromString(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Bytes bytes{};
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (isHyphenPosition(i)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int digit = hexDigit(text[i]);
    if (digit < 0) return std::nullopt;
    bytes[nibble / 2] =
        static_cast<std::uint8_t>(bytes[nibble / 2] | (digit << (nibble % 2 ? 0 : 4)));
    ++nibble;
  }
  return UUID(bytes);
}

std::string UUID::uuidString() const {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kDigits[bytes_[i] >> 4];
    text += kDigits[bytes_[i] & 0x0F];
  }
  return text;
}

}  // namespace platform
