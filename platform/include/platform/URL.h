// URLs and URL components in the shape of the platform's Foundation types: a parsed URL
// reference, and the pieces from which a URL is built with its query values escaped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class URL {
 public:
  // Parses an absolute URL or a relative reference. Text that no URL can carry as it stands
  // (blanks, line breaks, "<", a bad percent escape, a port above 65535...) gives nothing.
  static std::optional<URL> fromString(std::string_view text);

  const std::string& absoluteString() const { return text_; }
  // Lower-cased.
  std::optional<std::string> scheme() const;
  // As written (percent escapes kept); an IPv6 literal without its brackets.
  std::optional<std::string> host() const;
  std::optional<std::uint16_t> port() const;
  // The path as written, percent escapes kept; empty when there is none.
  std::string path() const;
  // The query as written, without the "?".
  std::optional<std::string> query() const;

  friend bool operator==(const URL&, const URL&) = default;

 private:
  explicit URL(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

struct URLQueryItem {
  std::string name;
  std::optional<std::string> value;
  friend bool operator==(const URLQueryItem&, const URLQueryItem&) = default;
};

// Percent-encodes a query item's name or value. Unreserved characters and "!$'()*,;:@/?" stay;
// everything else is escaped, "&", "=", "+" and "#" included, so that every value reads back
// unchanged whatever its text.
std::string percentEncodeQueryComponent(std::string_view text);

// The pieces of a URL. Host, path and query values hold decoded text except where noted.
struct URLComponents {
  std::optional<std::string> scheme;
  // The host as it appears in a URL: percent escapes kept, an IPv6 literal in brackets.
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  // Percent-encoded, as it appears in a URL.
  std::string path;
  // Decoded; escaped by percentEncodeQueryComponent() when the URL is formed.
  std::optional<std::vector<URLQueryItem>> queryItems;

  // Reads the pieces of a URL reference; nothing when URL::fromString() would refuse the text.
  // User information and the fragment are not kept.
  static std::optional<URLComponents> fromString(std::string_view text);

  // The URL text, or nothing when the pieces form none: a scheme that is not a scheme, a path
  // that does not start with "/" after a host, a host or path with characters a URL cannot hold.
  std::optional<std::string> string() const;
  std::optional<URL> url() const;
};

}  // namespace platform
