/*
 * Checks that URL::fromString either rejects text or keeps it verbatim while exposing its parts,
 * that query components are percent-encoded, and that URLComponents both builds strings from
 * pieces and splits a URL into them.
 */
#include <gtest/gtest.h>

#include "platform/URL.h"

namespace platform {
namespace {

struct ParseCase {
  std::string text;
  bool parses;
  std::optional<std::string> scheme;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::string path;
};

// absoluteString must equal the input exactly. scheme() is lower-cased ("HTTP" gives "http") while
// the host keeps its case. An IPv6 host loses its brackets, an empty port after ":" gives no port,
// and 70000 is out of range, so parsing fails.
TEST(URLTest, ParsesWhatAURLCanCarry) {
  const std::vector<ParseCase> cases = {
      {"https://api.example.com:8443/api/v1?x=1", true, "https", "api.example.com", 8443,
       "/api/v1"},
      {"HTTP://Example.com", true, "http", "Example.com", std::nullopt, ""},
      {"http://[::1]:80/", true, "http", "::1", 80, "/"},
      {"//example.com/a", true, std::nullopt, "example.com", std::nullopt, "/a"},
      {"api/v1", true, std::nullopt, std::nullopt, std::nullopt, "api/v1"},
      {"http://host:/", true, "http", "host", std::nullopt, "/"},
      {"http://bad host/", false, {}, {}, {}, ""},
      {" http://example.com", false, {}, {}, {}, ""},
      {"http://example.com/\n", false, {}, {}, {}, ""},
      {"http://example.com/%zz", false, {}, {}, {}, ""},
      {"http://example.com:70000/", false, {}, {}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto url = URL::fromString(c.text);
    ASSERT_EQ(url.has_value(), c.parses);
    if (!url) continue;
    EXPECT_EQ(url->absoluteString(), c.text);
    EXPECT_EQ(url->scheme(), c.scheme);
    EXPECT_EQ(url->host(), c.host);
    EXPECT_EQ(url->port(), c.port);
    EXPECT_EQ(url->path(), c.path);
  }
}

// Unreserved characters and most sub-delimiters stay. &, =, + and # are encoded, since they would
// split pairs or start a fragment; % becomes %25; and non-ASCII text is encoded as its UTF-8 bytes
// in upper-case hex.
TEST(URLTest, QueryComponentsKeepTheirTextWhateverItHolds) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"abc-._~019", "abc-._~019"},
      {"a b", "a%20b"},
      {"a&b=c+d#e", "a%26b%3Dc%2Bd%23e"},
      {"k/e:y?@!$'()*,;", "k/e:y?@!$'()*,;"},
      {"100%", "100%25"},
      {"密钥", "%E5%AF%86%E9%92%A5"},
  };
  for (const auto& [text, encoded] : cases) {
    EXPECT_EQ(percentEncodeQueryComponent(text), encoded) << text;
  }
}

TEST(URLComponentsTest, FormsURLsFromPieces) {
  URLComponents components;
  components.scheme = "wss";
  // The host is given with its brackets, and string() emits it as given.
  components.host = "[::1]";
  components.port = 8443;
  components.path = "/ws";
  // An item whose value is nullopt is written as its bare name, with no "=".
  components.queryItems = std::vector<URLQueryItem>{{"appid", "a b"}, {"flag", std::nullopt}};
  EXPECT_EQ(components.string(), "wss://[::1]:8443/ws?appid=a%20b&flag");

  components.path = "ws";
  EXPECT_EQ(components.string(), std::nullopt) << "a path after a host starts with a slash";

  URLComponents noHost;
  noHost.scheme = "ws";
  noHost.path = "/ws";
  // With no host there is no "//", so the path follows the scheme directly.
  EXPECT_EQ(noHost.string(), "ws:/ws");

  URLComponents badScheme;
  badScheme.scheme = "1ws";
  EXPECT_EQ(badScheme.string(), std::nullopt);
}

TEST(URLComponentsTest, ReadsThePiecesOfAURL) {
  const auto components = URLComponents::fromString("https://u:p@host.example:8443/api?a=1&b#frag");
  ASSERT_TRUE(components);
  EXPECT_EQ(components->scheme, "https");
  EXPECT_EQ(components->host, "host.example");
  EXPECT_EQ(components->port, 8443);
  EXPECT_EQ(components->path, "/api");
  // "b" without "=" reads back with a nullopt value. The user info and the fragment are not
  // checked here.
  const std::vector<URLQueryItem> items = {{"a", "1"}, {"b", std::nullopt}};
  EXPECT_EQ(components->queryItems, items);

  EXPECT_FALSE(URLComponents::fromString("http://bad host"));
}

}  // namespace
}  // namespace platform
