// Reading an HTTP/1.x request head without any I/O: finding the head in the received bytes and
// turning it into a request or into the short answer that refuses it. Kept free of sockets and
// files so that it can be fuzzed on its own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace tessary {

// Header fields by name; the server's own answers, and the request's fields with lower-case
// names.
using HeaderFields = std::map<std::string, std::string>;

// A request that passed the request line, method and path rules.
struct ParsedRequest {
  bool headOnly = false;  // "HEAD" rather than "GET"
  std::string path;       // percent-decoded, begins with "/", without the query
  HeaderFields fields;    // later fields of one name replace earlier ones
  friend bool operator==(const ParsedRequest&, const ParsedRequest&) = default;
};

// A short plain-text answer that ends the request.
struct RequestRefusal {
  int status = 400;
  std::string reason;
  HeaderFields headers;
  bool headOnly = false;  // leave the body out (a "HEAD" request)
  friend bool operator==(const RequestRefusal&, const RequestRefusal&) = default;
};

using RequestHeadResult = std::variant<ParsedRequest, RequestRefusal>;

// The head of a request: the bytes before the first CR LF CR LF, when that blank line has arrived
// and the bytes before it are valid UTF-8. Bytes after the blank line are not part of it.
std::optional<std::string_view> findRequestHead(std::span<const std::uint8_t> received);

// Parses a head found by `findRequestHead`.
RequestHeadResult parseRequestHead(std::string_view head);

// Decodes "%XX" escapes; fails on a "%" without two hexadecimal digits after it and on a result
// that is not valid UTF-8. "+" stays "+".
std::optional<std::string> percentDecode(std::string_view text);

}  // namespace tessary
