/*
 * Tests request-head handling in three parts: findRequestHead cuts the head out of the received
 * bytes, parseRequestHead turns it into either a ParsedRequest or a RequestRefusal, and
 * percentDecode decodes escapes in the path. Head parsing is table-driven, with each HeadCase
 * naming its own test instance, while the other two parts loop over pairs of input and expected
 * result.
 */
#include <gtest/gtest.h>

#include "RequestHead.h"

namespace tessary {
namespace {

using namespace std::string_literals;

struct HeadCase {
  // Becomes the test instance's name through the lambda in INSTANTIATE_TEST_SUITE_P, so each name
  // must be unique and valid as a test name.
  std::string name;
  std::string head;
  RequestHeadResult expected;
};

// Makes gtest print only the case name for a failing parameter, not the whole head.
void PrintTo(const HeadCase& c, std::ostream* out) {
  *out << c.name;
}

// `headOnly` records whether the refused request was a HEAD request: "HEAD /a%zz HTTP/1.1" expects
// true, while "HEAD / HTTP/2.0" expects false.
RequestHeadResult refused(int status, std::string reason, bool headOnly,
                          HeaderFields headers = {}) {
  return RequestRefusal{status, std::move(reason), std::move(headers), headOnly};
}

RequestHeadResult request(std::string path, bool headOnly = false, HeaderFields fields = {}) {
  // Aggregate order is headOnly, path, then header fields.
  return ParsedRequest{headOnly, std::move(path), std::move(fields)};
}

class ParseRequestHeadTest : public ::testing::TestWithParam<HeadCase> {};

TEST_P(ParseRequestHeadTest, ParsesOrRefuses) {
  const auto& param = GetParam();
  const auto result = parseRequestHead(param.head);
  // A refusal is compared field by field so a failure names the field that differs; a parsed
  // request is compared as a whole.
  if (const auto* expectedRefusal = std::get_if<RequestRefusal>(&param.expected)) {
    const auto* refusal = std::get_if<RequestRefusal>(&result);
    // If the head unexpectedly parsed, the failure shows which path it produced.
    ASSERT_TRUE(refusal) << "parsed, path " << std::get<ParsedRequest>(result).path;
    EXPECT_EQ(refusal->status, expectedRefusal->status);
    EXPECT_EQ(refusal->reason, expectedRefusal->reason);
    EXPECT_EQ(refusal->headers, expectedRefusal->headers);
    EXPECT_EQ(refusal->headOnly, expectedRefusal->headOnly);
  } else {
    const auto* parsed = std::get_if<ParsedRequest>(&result);
    ASSERT_TRUE(parsed) << "refused with " << std::get<RequestRefusal>(result).status;
    EXPECT_EQ(*parsed, std::get<ParsedRequest>(param.expected));
  }
}

// Queries are stripped before decoding, so "/index.html?v=%zz" parses as "/index.html". Header
// names are lowercased but not trimmed, values are trimmed of spaces, tabs and Unicode spaces, a
// line without a colon is skipped, and a later field replaces an earlier one with the same name.
const HeadCase kHeadCases[] = {
    {"Root", "GET / HTTP/1.1", request("/")},
    {"Http10", "GET /a HTTP/1.0", request("/a")},
    {"HeadMethod", "HEAD /app.js HTTP/1.1", request("/app.js", true)},
    {"ExtraSpacesBetweenPieces", "GET   /a   HTTP/1.1", request("/a")},
    // Request line and version.
    {"Http2", "GET / HTTP/2.0", refused(400, "Bad Request", false)},
    {"Http2Head", "HEAD / HTTP/2.0", refused(400, "Bad Request", false)},
    {"LowerCaseVersion", "GET / http/1.1", refused(400, "Bad Request", false)},
    {"TwoPieces", "GET /", refused(400, "Bad Request", false)},
    {"FourPieces", "GET / x HTTP/1.1", refused(400, "Bad Request", false)},
    {"Empty", "", refused(400, "Bad Request", false)},
    {"TabSeparated", "GET\t/\tHTTP/1.1", refused(400, "Bad Request", false)},
    // Method.
    {"Post", "POST / HTTP/1.1",
     refused(405, "Method Not Allowed", false, {{"Allow", "GET, HEAD"}})},
    {"LowerCaseGet", "get / HTTP/1.1",
     refused(405, "Method Not Allowed", false, {{"Allow", "GET, HEAD"}})},
    // Path decoding.
    {"EscapedUtf8", "GET /caf%C3%A9.txt HTTP/1.1", request("/café.txt")},
    {"PlusStaysPlus", "GET /a+b HTTP/1.1", request("/a+b")},
    {"MalformedEscape", "GET /a%zz HTTP/1.1", refused(400, "Bad Request", false)},
    {"MalformedEscapeHead", "HEAD /a%zz HTTP/1.1", refused(400, "Bad Request", true)},
    {"TruncatedEscape", "GET /a%4 HTTP/1.1", refused(400, "Bad Request", false)},
    {"EscapeAtEnd", "GET /a% HTTP/1.1", refused(400, "Bad Request", false)},
    {"EscapedInvalidUtf8", "GET /%C3 HTTP/1.1", refused(400, "Bad Request", false)},
    {"Query", "GET /index.html?v=3 HTTP/1.1", request("/index.html")},
    {"QueryWithBadEscape", "GET /index.html?v=%zz HTTP/1.1", request("/index.html")},
    {"OnlyQuery", "GET ?x=1 HTTP/1.1", refused(403, "Forbidden", false)},
    // Path rules.
    {"DotDot", "GET /../secret HTTP/1.1", refused(403, "Forbidden", false)},
    {"EncodedDotDot", "GET /a/%2e%2e/b HTTP/1.1", refused(403, "Forbidden", false)},
    {"EncodedDotDotHead", "HEAD /a/%2E%2E HTTP/1.1", refused(403, "Forbidden", true)},
    {"DotDotAfterEncodedSlash", "GET /a%2f..%2fb HTTP/1.1", refused(403, "Forbidden", false)},
    {"NoLeadingSlash", "GET index.html HTTP/1.1", refused(403, "Forbidden", false)},
    {"AbsoluteForm", "GET http://127.0.0.1/ HTTP/1.1", refused(403, "Forbidden", false)},
    {"Backslash", "GET /a\\b HTTP/1.1", refused(403, "Forbidden", false)},
    {"EncodedBackslash", "GET /a%5c..%5cb HTTP/1.1", refused(403, "Forbidden", false)},
    {"EncodedNul", "GET /index.html%00.png HTTP/1.1", refused(403, "Forbidden", false)},
    {"DotsThatAreNotParent", "GET /a/.../..b/b.. HTTP/1.1", request("/a/.../..b/b..")},
    {"SingleDot", "GET /./a HTTP/1.1", request("/./a")},
    // Header fields.
    {"Fields",
     "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nRange:  bytes=0-1 \t\r\nX-Empty:\r\nno colon here",
     request("/", false, {{"host", "127.0.0.1"}, {"range", "bytes=0-1"}, {"x-empty", ""}})},
    {"LaterFieldReplaces", "GET / HTTP/1.1\r\nRange: bytes=0-1\r\nRANGE: bytes=2-3",
     request("/", false, {{"range", "bytes=2-3"}})},
    {"NameNotTrimmed", "GET / HTTP/1.1\r\nRange : bytes=0-1",
     request("/", false, {{"range ", "bytes=0-1"}})},
    {"ValueKeepsLaterColons", "GET / HTTP/1.1\r\nX-Time: 12:30:00",
     request("/", false, {{"x-time", "12:30:00"}})},
    {"UnicodeSpacesTrimmed", "GET / HTTP/1.1\r\nRange:\u00a0\u3000bytes=0-1\u2003",
     request("/", false, {{"range", "bytes=0-1"}})},
    {"InnerSpacesKept", "GET / HTTP/1.1\r\nX-A: a \u00a0 b",
     request("/", false, {{"x-a", "a \u00a0 b"}})},
};

INSTANTIATE_TEST_SUITE_P(Heads, ParseRequestHeadTest, ::testing::ValuesIn(kHeadCases),
                         [](const auto& testInfo) { return testInfo.param.name; });

std::span<const std::uint8_t> bytesOf(std::string_view text) {
  // Views the string's own bytes as unsigned, without copying.
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(FindRequestHeadTest, NeedsTheBlankLineAndValidUtf8) {
  // A head ends before the first "\r\n\r\n", and bare "\n\n" does not count. Invalid UTF-8,
  // overlong forms and surrogates before the blank line yield no head, while bytes after it are
  // ignored. The "s" literal keeps the embedded NUL.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"GET / HTTP/1.1\r\n\r\n", "GET / HTTP/1.1"},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\nbody\r\n\r\n", "GET / HTTP/1.1\r\nHost: x"},
      {"GET / HTTP/1.1\r\n\r\nGET /second HTTP/1.1\r\n\r\n", "GET / HTTP/1.1"},
      {"GET / HTTP/1.1\r\n", std::nullopt},
      {"GET / HTTP/1.1\n\n", std::nullopt},
      {"\r\n\r\n", ""},
      {"GET /\xff HTTP/1.1\r\n\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\n\r\n\xff", "GET / HTTP/1.1"},
      {"GET /\xc0\xaf HTTP/1.1\r\n\r\n", std::nullopt},      // overlong "/"
      {"GET /\xed\xa0\x80 HTTP/1.1\r\n\r\n", std::nullopt},  // a surrogate
      {"GET /\0 HTTP/1.1\r\n\r\n"s, "GET /\0 HTTP/1.1"s},
  };
  for (const auto& [received, expected] : cases) {
    const auto head = findRequestHead(bytesOf(received));
    ASSERT_EQ(head.has_value(), expected.has_value()) << received;
    if (expected) {
      EXPECT_EQ(*head, *expected);
    }
  }
}

TEST(PercentDecodeTest, DecodesEscapesIntoValidUtf8) {
  // An escape must have two hex digits and decode to valid UTF-8, so "%ff" alone fails. Decoding
  // runs only once: "%2525" becomes "%25".
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"", ""},
      {"/plain", "/plain"},
      {"%41%62", "Ab"},
      {"%e2%82%ac", "\u20ac"},
      {"%E2%82%AC", "\u20ac"},
      {"%", std::nullopt},
      {"%4", std::nullopt},
      {"%G1", std::nullopt},
      {"%ff", std::nullopt},
      {"%00", "\0"s},
      {"100%25", "100%"},
      {"%2525", "%25"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(percentDecode(text), expected) << text;
  }
}

}  // namespace
}  // namespace tessary
