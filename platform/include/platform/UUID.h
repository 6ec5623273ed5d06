// Universally unique identifiers: random (version 4) ones and their text form,
// "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

class UUID {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  // The nil UUID (all zero); use random() for a fresh one.
  UUID() = default;
  explicit UUID(const Bytes& bytes) : bytes_(bytes) {}

  // A random version-4 UUID from the system's cryptographic random source.
  static UUID random();
  // Parses the 36-character text form, hexadecimal digits in either case; nothing for other text.
  static std::optional<UUID> fromString(std::string_view text);

  // Upper-case text form, 36 characters.
  std::string uuidString() const;
  const Bytes& bytes() const { return bytes_; }

  friend bool operator==(const UUID&, const UUID&) = default;
  friend auto operator<=>(const UUID&, const UUID&) = default;

 private:
  Bytes bytes_{};
};

}  // namespace platform

template <>
struct std::hash<platform::UUID> {
  std::size_t operator()(const platform::UUID& uuid) const noexcept {
    // The bytes are random already; folding them is enough.
    std::size_t value = 0;
    for (const auto byte : uuid.bytes()) value = value * 131 + byte;
    return value;
  }
};
