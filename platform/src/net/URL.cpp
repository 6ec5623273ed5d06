/*
 * Keeps URL text that Boost.URL's URI-reference grammar accepts: URL::fromString stores the text
 * only when it parses and any port fits 16 bits, and each accessor parses the stored text again to
 * read its part. URLComponents goes the other way. Its fromString splits text into scheme, host,
 * port, path and decoded query items. Its string() joins them again, percent-encoding each query
 * name and value. string() returns only text that URL::fromString accepts, and url() turns that
 * text into a URL.
 */
#include "platform/URL.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cctype>

namespace platform {

namespace urls = boost::urls;

namespace {

// The view points into `text` and does not own it, so `text` must outlive every use of the result.
std::optional<urls::url_view> parseReference(std::string_view text) {
  auto parsed = urls::parse_uri_reference(text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// The port of a parsed reference: no port when absent or empty; `fits` is false when it does not
// fit 16 bits.
struct PortReading {
  bool fits = true;
  std::optional<std::uint16_t> port;
};

// Boost's grammar lets only digits into a port, so the loop just adds up decimal digits, with
// leading zeros allowed ("0080" gives 80). It stops at the first digit that goes past 65535: for
// "65536", 6553 then 65536 fails. Checking after every digit keeps `value` under 655360, far
// inside 32 bits.
PortReading portOf(const urls::url_view& url) {
  if (!url.has_port() || url.port().empty()) return {};
  std::uint32_t value = 0;
  for (const char digit : url.port()) {
    value = value * 10 + static_cast<std::uint32_t>(digit - '0');
    if (value > 65535) return {.fits = false, .port = std::nullopt};
  }
  return {.fits = true, .port = static_cast<std::uint16_t>(value)};
}

std::string lowered(std::string_view text) {
  std::string result(text);
  // The cast to unsigned char keeps bytes of 0x80 and above from reaching tolower as negative
  // values.
  for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return result;
}

bool isUnreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Keeps only ASCII unreserved characters and the listed delimiters. '&', '=', '+', '#', space and
// every non-ASCII byte get encoded, so a name or value can never split or end a query item.
bool staysInQuery(unsigned char c) {
  if (c >= 0x80) return false;
  if (isUnreserved(c)) return true;
  switch (c) {
    case '!':
    case '$':
    case '\'':
    case '(':
    case ')':
    case '*':
    case ',':
    case ';':
    case ':':
    case '@':
    case '/':
    case '?':
      return true;
    default:
      return false;
  }
}

// RFC 3986 scheme syntax: a letter, then letters, digits, '+', '-' or '.'; "1http" and "" both
// fail.
bool isSchemeText(std::string_view scheme) {
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
  for (const char c : scheme) {
    const auto byte = static_cast<unsigned char>(c);
    if (!std::isalnum(byte) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

std::optional<URL> URL::fromString(std::string_view text) {
  const auto parsed = parseReference(text);
  if (!parsed || !portOf(*parsed).fits) return std::nullopt;
  return URL(std::string(text));
}

std::optional<std::string> URL::scheme() const {
  // Dereferences without a check, because fromString builds a URL only from text that parses.
  const auto url = *parseReference(text_);
  if (!url.has_scheme()) return std::nullopt;
  // The scheme is lower-cased, so "HTTPS:" reads as "https"; the host and the other parts stay as
  // written.
  return lowered(url.scheme());
}

std::optional<std::string> URL::host() const {
  const auto url = *parseReference(text_);
  if (!url.has_authority()) return std::nullopt;
  // The host's address form, which is taken here instead of the encoded_host that URLComponents
  // keeps.
  return std::string(url.encoded_host_address());
}

std::optional<std::uint16_t> URL::port() const {
  return portOf(*parseReference(text_)).port;
}

std::string URL::path() const {
  return std::string(parseReference(text_)->encoded_path());
}

std::optional<std::string> URL::query() const {
  const auto url = *parseReference(text_);
  if (!url.has_query()) return std::nullopt;
  return std::string(url.encoded_query());
}

// Each encoded byte becomes '%' and two upper-case hex digits, high nibble first: a space gives
// "%20".
std::string percentEncodeQueryComponent(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (staysInQuery(byte)) {
      encoded += c;
    } else {
      encoded += '%';
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 0x0F];
    }
  }
  return encoded;
}

std::optional<URLComponents> URLComponents::fromString(std::string_view text) {
  const auto parsed = parseReference(text);
  if (!parsed) return std::nullopt;
  const auto port = portOf(*parsed);
  if (!port.fits) return std::nullopt;
  URLComponents components;
  if (parsed->has_scheme()) components.scheme = std::string(parsed->scheme());
  // The scheme is kept as written, not lower-cased as URL::scheme does it.
  if (parsed->has_authority()) components.host = std::string(parsed->encoded_host());
  components.port = port.port;
  components.path = std::string(parsed->encoded_path());
  if (parsed->has_query()) {
    std::vector<URLQueryItem> items;
    // params() yields decoded keys and values, which string() encodes again. An item without '='
    // gets no value and "b=" gets an empty one, so "?a&b=" gives {a, none} and {b, ""}.
    for (const auto& param : parsed->params()) {
      URLQueryItem item{param.key, std::nullopt};
      if (param.has_value) item.value = param.value;
      items.push_back(std::move(item));
    }
    components.queryItems = std::move(items);
  }
  return components;
}

std::optional<std::string> URLComponents::string() const {
  std::string text;
  if (scheme) {
    if (!isSchemeText(*scheme)) return std::nullopt;
    text += *scheme + ":";
  }
  if (host) {
    text += "//" + *host;
    if (port) text += ":" + std::to_string(*port);
    // After an authority the path must be empty or start with '/'; otherwise "//h" + "p" would run
    // the path into the host.
    if (!path.empty() && path.front() != '/') return std::nullopt;
  }
  text += path;
  if (queryItems) {
    text += '?';
    bool first = true;
    for (const auto& item : *queryItems) {
      if (!first) text += '&';
      first = false;
      text += percentEncodeQueryComponent(item.name);
      if (item.value) text += "=" + percentEncodeQueryComponent(*item.value);
    }
  }
  // The parse check at the end rejects what the checks of single parts miss, such as host text the
  // grammar refuses.
  if (!URL::fromString(text)) return std::nullopt;
  return text;
}

std::optional<URL> URLComponents::url() const {
  const auto text = string();
  if (!text) return std::nullopt;
  return URL::fromString(*text);
}

}  // namespace platform
