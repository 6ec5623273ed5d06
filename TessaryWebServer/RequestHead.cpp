#include "RequestHead.h"

#include <algorithm>
#include <vector>

namespace tessary {

namespace {

constexpr std::string_view kBlankLine = "\r\n\r\n";
constexpr std::string_view kLineBreak = "\r\n";

// Decodes one UTF-8 sequence at `at`; returns its length, or 0 when it is malformed (overlong
// forms, surrogates and values above U+10FFFF included).
std::size_t utf8SequenceLength(std::string_view text, std::size_t at, char32_t* scalar) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    if (scalar) *scalar = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(at + i);
    if ((next & 0xC0) != 0x80) return 0;
    value = (value << 6) | (next & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  if (scalar) *scalar = value;
  return length;
}

// Tab and the Unicode space separators (category Zs): what a field value is trimmed of.
bool isFieldWhitespace(char32_t c) {
  return c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trimWhitespace(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    char32_t scalar = 0;
    const auto length = utf8SequenceLength(text, start, &scalar);
    if (length == 0 || !isFieldWhitespace(scalar)) break;
    start += length;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Step back to the lead byte of the last sequence.
    std::size_t lead = end - 1;
    while (lead > start && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) --lead;
    char32_t scalar = 0;
    const auto length = utf8SequenceLength(text, lead, &scalar);
    if (length != end - lead || !isFieldWhitespace(scalar)) break;
    end = lead;
  }
  return text.substr(start, end - start);
}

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

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string asciiLowercase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

RequestRefusal refusal(int status, std::string reason, bool headOnly) {
  return RequestRefusal{status, std::move(reason), {}, headOnly};
}

}  // namespace

bool isValidUTF8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto length = utf8SequenceLength(text, at, nullptr);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::optional<std::string> percentDecode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '%') {
      decoded.push_back(text[at]);
      continue;
    }
    if (at + 2 >= text.size()) return std::nullopt;
    const int high = hexValue(text[at + 1]);
    const int low = hexValue(text[at + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    decoded.push_back(static_cast<char>(high * 16 + low));
    at += 2;
  }
  if (!isValidUTF8(decoded)) return std::nullopt;
  return decoded;
}

std::optional<std::string_view> findRequestHead(std::span<const std::uint8_t> received) {
  const std::string_view bytes(reinterpret_cast<const char*>(received.data()), received.size());
  const auto blank = bytes.find(kBlankLine);
  if (blank == std::string_view::npos) return std::nullopt;
  const auto head = bytes.substr(0, blank);
  if (!isValidUTF8(head)) return std::nullopt;
  return head;
}

RequestHeadResult parseRequestHead(std::string_view head) {
  const auto lines = splitKeepingEmpty(head, kLineBreak);
  const auto requestLine = splitDroppingEmpty(lines.front(), ' ');
  if (requestLine.size() != 3 || (requestLine[2] != "HTTP/1.0" && requestLine[2] != "HTTP/1.1")) {
    return refusal(400, "Bad Request", false);
  }

  bool headOnly = false;
  if (requestLine[0] == "HEAD") {
    headOnly = true;
  } else if (requestLine[0] != "GET") {
    auto answer = refusal(405, "Method Not Allowed", false);
    answer.headers.emplace("Allow", "GET, HEAD");
    return answer;
  }

  const std::string_view target = requestLine[1];
  auto path = percentDecode(target.substr(0, std::min(target.find('?'), target.size())));
  if (!path) return refusal(400, "Bad Request", headOnly);

  const auto pieces = splitDroppingEmpty(*path, '/');
  if (!path->starts_with('/') || path->find('\\') != std::string::npos ||
      path->find('\0') != std::string::npos ||
      std::find(pieces.begin(), pieces.end(), "..") != pieces.end()) {
    return refusal(403, "Forbidden", headOnly);
  }

  ParsedRequest request{headOnly, std::move(*path), {}};
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    request.fields.insert_or_assign(asciiLowercase(lines[i].substr(0, colon)),
                                    std::string(trimWhitespace(lines[i].substr(colon + 1))));
  }
  return request;
}

}  // namespace tessary
