/*
 * Finds an HTTP/1.x request head in received bytes and turns it into a ParsedRequest or a
 * RequestRefusal. findRequestHead bounds the head at the first blank line, and parseRequestHead
 * splits it into CR LF lines. The request line is checked first: its shape and version (400), then
 * its method (405), then the decoded path (400 if it cannot be decoded, 403 if it breaks a path
 * rule). The remaining lines are then read into the field map, and no field can cause a refusal.
 * percentDecode is shared by path parsing and by callers of the header.
 */
#include "RequestHead.h"

#include <algorithm>
#include <vector>

#include "platform/Text.h"

namespace tessary {

namespace {

constexpr std::string_view kBlankLine = "\r\n\r\n";
constexpr std::string_view kLineBreak = "\r\n";

// Tab and the Unicode space separators (category Zs): what a field value is trimmed of.
bool isFieldWhitespace(char32_t c) {
  return c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trimWhitespace(std::string_view text) {
  return platform::text::trim(text, isFieldWhitespace);
}

// Empty pieces are kept, so "a\r\n\r\nb" gives "a", "", "b". An empty text gives one empty piece,
// so the result is never empty and lines.front() in parseRequestHead always exists.
std::vector<std::string_view> splitKeepingEmpty(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const auto found = text.find(separator, start);
    if (found == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, found - start));
    start = found + separator.size();
  }
}

// Runs of separators collapse and empty pieces are dropped, so "GET  /  HTTP/1.1" still gives
// three pieces and "//a//" gives only "a". When no separator is left, found becomes text.size()
// and start passes the end, which ends the loop.
std::vector<std::string_view> splitDroppingEmpty(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto found = text.find(separator, start);
    if (found == std::string_view::npos) found = text.size();
    if (found > start) pieces.push_back(text.substr(start, found - start));
    start = found + 1;
  }
  return pieces;
}

// Returns -1 for any byte that is not an ASCII hexadecimal digit, so percentDecode can refuse it.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only ASCII A to Z change; other bytes, including those of UTF-8 sequences, are kept as they are.
std::string asciiLowercase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// Refusals built here carry no headers; the 405 case adds its Allow header afterwards.
RequestRefusal refusal(int status, std::string reason, bool headOnly) {
  return RequestRefusal{status, std::move(reason), {}, headOnly};
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '%') {
      decoded.push_back(text[at]);
      continue;
    }
    // A "%" needs two more characters: for "a%4" (size 3) at is 1 and at + 2 is 3, which is not
    // below 3, so decoding fails; "a%41" passes.
    if (at + 2 >= text.size()) return std::nullopt;
    const int high = hexValue(text[at + 1]);
    const int low = hexValue(text[at + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // The two digits form one byte: "%2e" gives 2 * 16 + 14 = 46.
    decoded.push_back(static_cast<char>(high * 16 + low));
    at += 2;
  }
  // Escapes can produce byte sequences that are not UTF-8, such as "%ff", so the whole result is
  // checked once after the loop. "%00" passes here and yields a NUL that parseRequestHead later
  // refuses with 403.
  if (!platform::text::isValidUTF8(decoded)) return std::nullopt;
  return decoded;
}

std::optional<std::string_view> findRequestHead(std::span<const std::uint8_t> received) {
  // The view points into `received` without copying, so the returned head is only usable while the
  // caller's buffer is alive and unchanged.
  const std::string_view bytes(reinterpret_cast<const char*>(received.data()), received.size());
  const auto blank = bytes.find(kBlankLine);
  if (blank == std::string_view::npos) return std::nullopt;
  const auto head = bytes.substr(0, blank);
  // Invalid UTF-8 gives the same nullopt as a head that has not fully arrived, so the caller
  // cannot tell the two apart and keeps reading until its own limit.
  if (!platform::text::isValidUTF8(head)) return std::nullopt;
  return head;
}

RequestHeadResult parseRequestHead(std::string_view head) {
  const auto lines = splitKeepingEmpty(head, kLineBreak);
  // Extra spaces between the three parts are tolerated because empty pieces are dropped.
  const auto requestLine = splitDroppingEmpty(lines.front(), ' ');
  if (requestLine.size() != 3 || (requestLine[2] != "HTTP/1.0" && requestLine[2] != "HTTP/1.1")) {
    // The method is not trusted yet, so headOnly is false and even "HEAD / HTTP/2.0" gets a body
    // with its 400.
    return refusal(400, "Bad Request", false);
  }

  bool headOnly = false;
  // The method comparison is case-sensitive, so "get" falls through to 405.
  if (requestLine[0] == "HEAD") {
    headOnly = true;
  } else if (requestLine[0] != "GET") {
    auto answer = refusal(405, "Method Not Allowed", false);
    answer.headers.emplace("Allow", "GET, HEAD");
    return answer;
  }

  const std::string_view target = requestLine[1];
  // When there is no "?", find returns npos and min clamps it to the whole target. The query is
  // cut before decoding, so an escaped "%3f" stays in the path as "?".
  auto path = percentDecode(target.substr(0, std::min(target.find('?'), target.size())));
  if (!path) return refusal(400, "Bad Request", headOnly);

  // Segments are taken from the decoded path, so "/a/%2e%2e/b" yields a ".." segment and is
  // refused. A single "." segment passes.
  const auto pieces = splitDroppingEmpty(*path, '/');
  if (!path->starts_with('/') || path->find('\\') != std::string::npos ||
      path->find('\0') != std::string::npos ||
      std::find(pieces.begin(), pieces.end(), "..") != pieces.end()) {
    return refusal(403, "Forbidden", headOnly);
  }

  // From here the request is accepted; the field lines below can only add entries.
  ParsedRequest request{headOnly, std::move(*path), {}};
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    // The name is lowercased but not trimmed, so "Range :" is stored under "range ". The value is
    // trimmed, and a repeated name overwrites the earlier value: "range:  bytes=-100 " becomes
    // "range" = "bytes=-100".
    request.fields.insert_or_assign(asciiLowercase(lines[i].substr(0, colon)),
                                    std::string(trimWhitespace(lines[i].substr(colon + 1))));
  }
  return request;
}

}  // namespace tessary
