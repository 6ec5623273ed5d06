/*
 * End-to-end tests of LocalWebServer over loopback sockets. ServingTest writes a small site into a
 * bundle's "web" folder, with files and links both inside and outside that folder. It then starts
 * the server on a free port and stops it after each test. RequestTest sends a request line and
 * fields through roundTrip and checks the status line, headers and body for file serving,
 * fallback, HEAD, refusals, escapes from the root, and ranges. The remaining tests use RawClient
 * to cover head-size limits, pipelined bytes, early close, links swapped during requests, mid-body
 * disconnects, the client limit, and the idle time-out on a ManualClock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string_view>
#include <thread>

#include "HTTPClient.h"
#include "WebServerTestSupport.h"
#include "platform/testing/FreePorts.h"
#include "platform/testing/ManualClock.h"
#include "platform/testing/TemporaryApplicationFolders.h"

namespace tessary {
namespace {

using namespace std::string_literals;
using testing::HTTPResponse;
using testing::PromiseProbe;
using testing::RawClient;
using testing::roundTrip;

// 1000 bytes whose values are their offsets modulo 251, so any span is recognisable.
std::string patternBytes(std::size_t size) {
  // With 251 in the modulo, offset 251 holds 0 again and offset 300 holds 49.
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

const std::string kIndex = "<html>index</html>";
const std::string kDocsIndex = "<html>docs</html>";
const std::string kAppJs = "console.log('app');";
const std::string kData = patternBytes(1000);
// 3 * 65536 + 17 = 196625 bytes, the total that RangeMiddleOfBigFile expects in its Content-Range.
const std::string kBig = patternBytes(3 * 65536 + 17);

// A bundle whose "web" folder holds a small site, and a server serving it on a free port.
class ServingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    folders_.writeBundleFile("web/index.html", kIndex);
    folders_.writeBundleFile("web/app.js", kAppJs);
    folders_.writeBundleFile("web/data.bin", kData);
    folders_.writeBundleFile("web/big.bin", kBig);
    folders_.writeBundleFile("web/empty.txt", "");
    folders_.writeBundleFile("web/docs/index.html", kDocsIndex);
    // Only "index.html" is a folder's index, also when a near name sits beside it.
    folders_.writeBundleFile("web/docs/index.htm", "<html>not the index</html>");
    folders_.writeBundleFile("web/café.txt", "café");
    folders_.writeBundleFile("web/noindex/other.txt", "other");
    // Sits in the bundle but outside "web", so serving it would mean escaping the root.
    folders_.writeBundleFile("secret.txt", "secret");
    folders_.writeBundleFile("outside/index.html", "outside index");
    // Beside the root, with a name that begins with the root's own.
    folders_.writeBundleFile("webx/secret.txt", "sibling secret");
    const auto web = folders_.bundleFolder() / "web";
    // An absolute link from inside the root to that outside file; LinkLeavingRoot expects 403.
    fs::create_symlink(folders_.bundleFolder() / "secret.txt", web / "linkout.txt");
    // A relative directory link that leaves the root; DirectoryLinkLeavingRoot expects 403 for
    // files reached through it.
    fs::create_symlink("../outside", web / "dirout");
    // A link that stays inside the root; LinkInsideRoot expects it to be served with the target's
    // type.
    fs::create_symlink("app.js", web / "linkin.js");
    fs::create_symlink("docs", web / "docslink");
    // LinkIntoSiblingWithTheRootsNamePrefix expects 403 here, so root containment must compare
    // whole path components: "webx" shares the text prefix "web".
    fs::create_symlink("../webx/secret.txt", web / "linksibling.txt");
    // A real folder whose index.html links outside; LinkedIndexNotFollowed expects the root index
    // instead of the linked one.
    fs::create_directory(web / "linkedindex");
    fs::create_symlink(folders_.bundleFolder() / "outside/index.html",
                       web / "linkedindex/index.html");

    server_ = LocalWebServer::make();
    std::optional<PromiseProbe::Outcome> outcome;
    // Each candidate port is tried in turn; a start rejected because the port was taken asks for
    // another. outcome keeps the last attempt's result.
    port_ = platform::testing::onFreePort([&](std::uint16_t candidate) {
      PromiseProbe started;
      server_->start(candidate, started.promise());
      outcome = started.wait();
      return outcome && testing::portWasTaken(*outcome) ? platform::testing::PortAttempt::taken
                                                        : platform::testing::PortAttempt::done;
    });
    // Setup fails if the last attempt was rejected or never settled, and the message is shown.
    ASSERT_TRUE(outcome && outcome->resolved) << (outcome ? outcome->message : "no answer");
  }

  // Waits for stop to settle, so each test ends with its server stopped.
  void TearDown() override {
    PromiseProbe stopped;
    server_->stop(stopped.promise());
    stopped.wait();
  }

  // Declared before server_, so it is destroyed after the fixture's server pointer.
  platform::testing::TemporaryApplicationFolders folders_;
  std::uint16_t port_ = 0;
  std::shared_ptr<LocalWebServer> server_;
};

// While a link is swapped under the server, every answer is the file inside or a refusal.
void expectOnlyAnswersOrRefusals(const std::map<int, int>& statuses) {
  // Any other status, such as 206, fails and is printed with how often it occurred.
  for (const auto& [status, count] : statuses) {
    EXPECT_TRUE(status == 200 || status == 403 || status == 404 || status == 500)
        << status << " x" << count;
  }
}

struct RequestCase {
  std::string name;
  std::string request;  // the request line; "\r\n\r\n" or headers are added by the test
  std::vector<std::string> fields = {};

  // The status also picks the expected reason phrase from kReasons; at() throws for a status that
  // is missing there.
  int status;
  std::map<std::string, std::string> headers;  // expected among the response's headers
  std::optional<std::string> body;             // exact body, when given
};

void PrintTo(const RequestCase& c, std::ostream* out) {
  *out << c.name;
}

class RequestTest : public ServingTest, public ::testing::WithParamInterface<RequestCase> {};

// The reason phrase of every status line the server writes.
const std::map<int, std::string_view> kReasons = {
    {200, "OK"},
    {206, "Partial Content"},
    {400, "Bad Request"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {416, "Range Not Satisfiable"},
};

TEST_P(RequestTest, Answers) {
  const auto& param = GetParam();
  // Builds the head as the request line, each field, each ending in CR LF, then the blank line.
  std::string request = param.request + "\r\n";
  for (const auto& field : param.fields) request += field + "\r\n";
  request += "\r\n";

  auto response = roundTrip(port_, request);
  ASSERT_TRUE(response) << "no complete response";
  EXPECT_EQ(response->status, param.status) << response->statusLine;
  // The status line is always "HTTP/1.1", also for HTTP/1.0 requests.
  EXPECT_EQ(response->statusLine, "HTTP/1.1 " + std::to_string(param.status) + " " +
                                      std::string(kReasons.at(param.status)));
  ASSERT_FALSE(response->headerLines.empty());
  // "Connection: close" must come first among the header lines, not just appear somewhere.
  EXPECT_EQ(response->headerLines.front(), "Connection: close");
  // Only a partial answer and a refused range name a span.
  if (param.status != 206 && param.status != 416) {
    EXPECT_FALSE(response->headers.contains("Content-Range")) << response->headers["Content-Range"];
  }
  for (const auto& [name, value] : param.headers) {
    EXPECT_EQ(response->headers[name], value) << name;
  }
  // A HEAD answer with an empty body announces the length of the GET body instead, so the length
  // check is skipped only there. HEAD refusals of a bad request line carry a body and are still
  // checked.
  if (!param.request.starts_with("HEAD") || !response->body.empty()) {
    EXPECT_EQ(response->headers["Content-Length"], std::to_string(response->body.size()));
  }
  if (param.body) {
    EXPECT_EQ(response->body, *param.body);
  }
}

// The headers every served file or partial answer carries; for a 206, length is the span's length.
std::map<std::string, std::string> fileHeaders(std::string type, std::size_t length) {
  return {{"Content-Type", std::move(type)},
          {"Content-Length", std::to_string(length)},
          {"Accept-Ranges", "bytes"},
          {"Cache-Control", "no-cache"}};
}

// The headers of the server's own text answers; textHeaders(14) matches "404 Not Found\n", which
// is 3 + 1 + 3 + 1 + 5 + 1 = 14 bytes.
std::map<std::string, std::string> textHeaders(std::size_t length) {
  return {{"Content-Type", "text/plain; charset=utf-8"},
          {"Content-Length", std::to_string(length)}};
}

// Takes a copy, adds or replaces one header, and returns it.
std::map<std::string, std::string> with(std::map<std::string, std::string> headers,
                                        std::string name, std::string value) {
  headers[std::move(name)] = std::move(value);
  return headers;
}

const std::string kHtml = "text/html; charset=utf-8";
const std::string kJs = "application/javascript; charset=utf-8";

// Extensionless misses such as "/settings/profile" fall back to the root index, while
// "/missing.js" is a 404. "café" is 5 bytes because its last letter takes two bytes in UTF-8.
// RangeMiddleOfBigFile expects 131080 - 65530 + 1 = 65551 bytes, spanning more than one 64 KiB
// block.
INSTANTIATE_TEST_SUITE_P(
    Files, RequestTest,
    ::testing::Values(
        RequestCase{"Root", "GET / HTTP/1.1", {}, 200, fileHeaders(kHtml, kIndex.size()), kIndex},
        RequestCase{"Http10StillAnswersHttp11",
                    "GET /app.js HTTP/1.0",
                    {},
                    200,
                    fileHeaders(kJs, kAppJs.size()),
                    kAppJs},
        RequestCase{"SinglePageFallback",
                    "GET /settings/profile HTTP/1.1",
                    {},
                    200,
                    fileHeaders(kHtml, kIndex.size()),
                    kIndex},
        RequestCase{"MissingWithExtension",
                    "GET /missing.js HTTP/1.1",
                    {},
                    404,
                    textHeaders(14),
                    "404 Not Found\n"},
        RequestCase{"DirectoryIndex",
                    "GET /docs HTTP/1.1",
                    {},
                    200,
                    fileHeaders(kHtml, kDocsIndex.size()),
                    kDocsIndex},
        RequestCase{"DirectoryLinkInsideRootServesItsIndex",
                    "GET /docslink HTTP/1.1",
                    {},
                    200,
                    fileHeaders(kHtml, kDocsIndex.size()),
                    kDocsIndex},
        RequestCase{"DirectoryIndexWithSlash", "GET /docs/ HTTP/1.1", {}, 200, {}, kDocsIndex},
        RequestCase{"DirectoryWithoutIndexFallsBack", "GET /noindex HTTP/1.1", {}, 200, {}, kIndex},
        RequestCase{"EscapedUtf8Name",
                    "GET /caf%C3%A9.txt HTTP/1.1",
                    {},
                    200,
                    fileHeaders("text/plain", 5),
                    "café"},
        RequestCase{"QueryIgnored", "GET /index.html?v=3 HTTP/1.1", {}, 200, {}, kIndex},
        RequestCase{"LinkInsideRoot",
                    "GET /linkin.js HTTP/1.1",
                    {},
                    200,
                    fileHeaders(kJs, kAppJs.size()),
                    kAppJs},
        RequestCase{"MultiChunkFile",
                    "GET /big.bin HTTP/1.1",
                    {},
                    200,
                    fileHeaders("application/octet-stream", kBig.size()),
                    kBig},
        RequestCase{
            "EmptyFile", "GET /empty.txt HTTP/1.1", {}, 200, fileHeaders("text/plain", 0), ""},
        // HEAD
        RequestCase{"Head", "HEAD /app.js HTTP/1.1", {}, 200, fileHeaders(kJs, kAppJs.size()), ""},
        RequestCase{"HeadMissing", "HEAD /missing.js HTTP/1.1", {}, 404, textHeaders(14), ""},
        // Refusals
        RequestCase{"Post",
                    "POST / HTTP/1.1",
                    {},
                    405,
                    with(textHeaders(23), "Allow", "GET, HEAD"),
                    "405 Method Not Allowed\n"},
        RequestCase{"LowerCaseGet",
                    "get / HTTP/1.1",
                    {},
                    405,
                    {{"Allow", "GET, HEAD"}},
                    "405 Method Not Allowed\n"},
        RequestCase{"Http2", "GET / HTTP/2.0", {}, 400, textHeaders(16), "400 Bad Request\n"},
        RequestCase{
            "Http2HeadKeepsBody", "HEAD / HTTP/2.0", {}, 400, textHeaders(16), "400 Bad Request\n"},
        RequestCase{"TwoPieces", "GET /", {}, 400, {}, "400 Bad Request\n"},
        RequestCase{"MalformedEscape", "GET /a%zz HTTP/1.1", {}, 400, {}, "400 Bad Request\n"},
        RequestCase{"MalformedEscapeHead", "HEAD /a%zz HTTP/1.1", {}, 400, textHeaders(16), ""},
        RequestCase{"Traversal",
                    "GET /../secret.txt HTTP/1.1",
                    {},
                    403,
                    textHeaders(14),
                    "403 Forbidden\n"},
        RequestCase{"EncodedDots", "GET /a/%2e%2e/b HTTP/1.1", {}, 403, {}, "403 Forbidden\n"},
        RequestCase{
            "EncodedDotsToFile", "GET /%2e%2e/secret.txt HTTP/1.1", {}, 403, {}, "403 Forbidden\n"},
        RequestCase{"NoLeadingSlash", "GET index.html HTTP/1.1", {}, 403, {}, "403 Forbidden\n"},
        RequestCase{"Backslash", "GET /..\\secret.txt HTTP/1.1", {}, 403, {}, "403 Forbidden\n"},
        RequestCase{
            "EncodedBackslash", "GET /%5c..%5csecret.txt HTTP/1.1", {}, 403, {}, "403 Forbidden\n"},
        RequestCase{
            "EncodedNul", "GET /index.html%00.png HTTP/1.1", {}, 403, {}, "403 Forbidden\n"},
        RequestCase{"LinkLeavingRoot", "GET /linkout.txt HTTP/1.1", {}, 403, {}, "403 Forbidden\n"},
        RequestCase{"LinkIntoSiblingWithTheRootsNamePrefix",
                    "GET /linksibling.txt HTTP/1.1",
                    {},
                    403,
                    {},
                    "403 Forbidden\n"},
        RequestCase{"DirectoryLinkLeavingRoot",
                    "GET /dirout/index.html HTTP/1.1",
                    {},
                    403,
                    {},
                    "403 Forbidden\n"},
        RequestCase{
            "DirectoryLinkLeavingRootHead", "HEAD /dirout HTTP/1.1", {}, 403, textHeaders(14), ""},
        // A linked directory index is not followed out of the root: the fallback answers.
        RequestCase{"LinkedIndexNotFollowed", "GET /linkedindex HTTP/1.1", {}, 200, {}, kIndex},
        // Ranges
        RequestCase{
            "RangeStart",
            "GET /data.bin HTTP/1.1",
            {"Range: bytes=0-99"},
            206,
            with(fileHeaders("application/octet-stream", 100), "Content-Range", "bytes 0-99/1000"),
            kData.substr(0, 100)},
        RequestCase{"RangeSuffix",
                    "GET /data.bin HTTP/1.1",
                    {"range:  bytes=-100 "},
                    206,
                    {{"Content-Range", "bytes 900-999/1000"}, {"Content-Length", "100"}},
                    kData.substr(900)},
        RequestCase{"RangePastEnd",
                    "GET /data.bin HTTP/1.1",
                    {"Range: bytes=900-5000"},
                    206,
                    {{"Content-Range", "bytes 900-999/1000"}},
                    kData.substr(900)},
        RequestCase{"RangeMiddleOfBigFile",
                    "GET /big.bin HTTP/1.1",
                    {"Range: bytes=65530-131080"},
                    206,
                    {{"Content-Range", "bytes 65530-131080/196625"}},
                    kBig.substr(65530, 131080 - 65530 + 1)},
        RequestCase{"RangeOfATypedFile",
                    "GET /app.js HTTP/1.1",
                    {"Range: bytes=0-6"},
                    206,
                    with(fileHeaders(kJs, 7), "Content-Range",
                         "bytes 0-6/" + std::to_string(kAppJs.size())),
                    kAppJs.substr(0, 7)},
        RequestCase{"RangeHead",
                    "HEAD /data.bin HTTP/1.1",
                    {"Range: bytes=10-19"},
                    206,
                    {{"Content-Range", "bytes 10-19/1000"}, {"Content-Length", "10"}},
                    ""},
        RequestCase{"RangeAtSize",
                    "GET /data.bin HTTP/1.1",
                    {"Range: bytes=1000-"},
                    416,
                    with(textHeaders(26), "Content-Range", "bytes */1000"),
                    "416 Range Not Satisfiable\n"},
        RequestCase{"RangeList",
                    "GET /data.bin HTTP/1.1",
                    {"Range: bytes=0-1,5-6"},
                    416,
                    {{"Content-Range", "bytes */1000"}},
                    "416 Range Not Satisfiable\n"},
        RequestCase{"RangeRefusedHead",
                    "HEAD /data.bin HTTP/1.1",
                    {"Range: bytes=1000-"},
                    416,
                    with(textHeaders(26), "Content-Range", "bytes */1000"),
                    ""},
        RequestCase{"RangeOnEmptyFile",
                    "GET /empty.txt HTTP/1.1",
                    {"Range: bytes=0-"},
                    416,
                    {{"Content-Range", "bytes */0"}},
                    "416 Range Not Satisfiable\n"}),
    [](const auto& testInfo) { return testInfo.param.name; });

// The padding is chosen so that the whole request, blank line included, is exactly 32768 bytes:
// 32768 minus the prefix minus the 4 bytes of CR LF CR LF.
TEST_F(ServingTest, HeadOfExactly32768BytesIsParsed) {
  std::string request = "GET /app.js HTTP/1.1\r\nX-Padding: ";
  request += std::string(32768 - request.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(request.size(), 32768u);
  auto response = roundTrip(port_, request);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, kAppJs);
}

TEST_F(ServingTest, HeadPastTheLimitGets431WithBody) {
  // Each request is exactly one byte over the limit, so the server has read all of it when it
  // answers (unread bytes would turn its close into a reset).
  const auto padded = [](std::string start, std::string end) {
    // Each request totals 32769 bytes, one more than the largest accepted head.
    return start + std::string(32769 - start.size() - end.size(), 'a') + end;
  };
  const std::vector<std::string> requests = {
      // Grows without a blank line.
      padded("GET / HTTP/1.1\r\nX-Padding: ", ""),
      // The blank line arrives one byte too late.
      padded("GET / HTTP/1.1\r\nX-Padding: ", "\r\n\r\n"),
      // Not valid UTF-8: never a head, so the limit ends it.
      padded("GET /\xff HTTP/1.1\r\n\r\n", ""),
  };
  // Each oversized request uses its own connection, because the server closes after answering.
  for (const auto& request : requests) {
    RawClient client(port_);
    ASSERT_TRUE(client.connected());
    client.send(request);
    const auto raw = client.readUntilClosed();
    ASSERT_TRUE(raw);
    const auto response = testing::parseResponse(*raw);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 431);
    EXPECT_EQ(response->body, "431 Request Header Fields Too Large\n");
  }
}

// Both requests arrive in one send; only the first is answered before the connection closes.
TEST_F(ServingTest, TwoRequestsOnOneConnectionGetOneAnswer) {
  RawClient client(port_);
  ASSERT_TRUE(client.connected());
  client.send("GET /app.js HTTP/1.1\r\n\r\nGET /index.html HTTP/1.1\r\n\r\n");
  const auto raw = client.readUntilClosed();
  ASSERT_TRUE(raw);
  const auto response = testing::parseResponse(*raw);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, kAppJs);
}

// finishSending ends the client's side before any blank line, so the server has no head to answer.
TEST_F(ServingTest, PeerEndingBeforeTheHeadGetsNoAnswer) {
  RawClient client(port_);
  ASSERT_TRUE(client.connected());
  client.send("GET / HTTP/1.1\r\nHost: 127");
  client.finishSending();
  EXPECT_TRUE(client.closedWithoutResponse());
}

// A file that a thread keeps swapping between a regular file and a link to a file outside the
// web root while requests for it arrive: whatever each request meets, the outside file is never
// sent.
TEST_F(ServingTest, FileSwappedWithALinkOutsideTheRootIsNeverSent) {
  namespace fs = std::filesystem;
  const auto web = folders_.bundleFolder() / "web";
  const auto swapped = web / "x.txt";
  const std::string inside = "inside";
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    const auto file = web / "x.file";
    const auto link = web / "x.link";
    std::error_code ignored;
    while (!stop.load()) {
      // Each round first renames a regular file over x.txt, then renames a link to the outside
      // secret over it.
      std::ofstream(file) << inside;
      fs::rename(file, swapped, ignored);
      // Errors go to `ignored`, so a failed step just lets the loop go on to its next round.
      fs::create_symlink(folders_.bundleFolder() / "secret.txt", link, ignored);
      fs::rename(link, swapped, ignored);
      ++swaps;
    }
  });
  std::map<int, int> statuses;
  for (int i = 0; i < 400; ++i) {
    const auto response = roundTrip(port_, "GET /x.txt HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(response);
    ++statuses[response->status];
    // ASSERT stops at the first leak and names the request that got it.
    ASSERT_NE(response->body, "secret") << "request " << i;
    if (response->status == 200) {
      EXPECT_EQ(response->body, inside);
    }
  }
  stop = true;
  swapper.join();
  // At least one full swap must have happened while requests ran, or the test proved nothing.
  EXPECT_GT(swaps.load(), 0);
  expectOnlyAnswersOrRefusals(statuses);
}

// A folder on the path that a thread keeps replacing with a link to a folder outside the root,
// holding a file of the same name but another size, while requests for the file arrive: the
// outside file is neither sent (GET) nor its size announced (HEAD).
struct SwappedFolderCase {
  std::string name;
  std::string method;
};

void PrintTo(const SwappedFolderCase& c, std::ostream* out) {
  *out << c.name;
}

class SwappedFolderTest : public ServingTest,
                          public ::testing::WithParamInterface<SwappedFolderCase> {};

TEST_P(SwappedFolderTest, OutsideFileIsNeverServed) {
  namespace fs = std::filesystem;
  const auto web = folders_.bundleFolder() / "web";
  const std::string inside = "inside";
  // Longer than the inside text, so a 200's Content-Length shows which file was measured even for
  // HEAD.
  const std::string outside = "outside, and longer";
  folders_.writeBundleFile("web/d/x.txt", inside);
  folders_.writeBundleFile("outside-d/x.txt", outside);
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    std::error_code ignored;
    while (!stop.load()) {
      // Moves the real folder aside, puts a link in its place, then removes the link and moves the
      // folder back, yielding in between to widen each window.
      fs::rename(web / "d", web / "d.aside", ignored);
      fs::create_symlink(folders_.bundleFolder() / "outside-d", web / "d", ignored);
      std::this_thread::yield();
      fs::remove(web / "d", ignored);
      fs::rename(web / "d.aside", web / "d", ignored);
      std::this_thread::yield();
      ++swaps;
    }
  });
  std::map<int, int> statuses;
  const std::string request = GetParam().method + " /d/x.txt HTTP/1.1\r\n\r\n";
  for (int i = 0; i < 1000; ++i) {
    const auto response = roundTrip(port_, request);
    ASSERT_TRUE(response);
    ++statuses[response->status];
    ASSERT_NE(response->body, outside) << "request " << i;
    // For HEAD the body is empty, so the announced length is the only sign of which file was used:
    // 6 bytes for the inside file.
    if (response->status == 200) {
      ASSERT_EQ(response->headers.at("Content-Length"), std::to_string(inside.size()))
          << "request " << i;
    }
  }
  stop = true;
  swapper.join();
  EXPECT_GT(swaps.load(), 0);
  expectOnlyAnswersOrRefusals(statuses);
}

INSTANTIATE_TEST_SUITE_P(Methods, SwappedFolderTest,
                         ::testing::Values(SwappedFolderCase{"Get", "GET"},
                                           SwappedFolderCase{"Head", "HEAD"}),
                         [](const auto& testInfo) { return testInfo.param.name; });

// A client that goes away while a large body streams: the server notices at its next send,
// closes the client without waiting for the idle time-out, and goes on serving.
struct DisconnectCase {
  std::string name;
  bool reset;  // leaves with a reset (linger 0) rather than an orderly close
};

void PrintTo(const DisconnectCase& c, std::ostream* out) {
  *out << c.name;
}

class DisconnectTest : public ServingTest, public ::testing::WithParamInterface<DisconnectCase> {};

TEST_P(DisconnectTest, ClientLeavingMidBodyIsClosed) {
  // Larger than the socket buffers on both sides, so the body is still streaming.
  folders_.writeBundleFile("web/large.bin", patternBytes(16 * 1024 * 1024));
  {
    RawClient client(port_);
    ASSERT_TRUE(client.connected());
    client.send("GET /large.bin HTTP/1.1\r\n\r\n");
    // Reading the first bytes shows the body has begun; leaving the block then destroys the client
    // while the body is still streaming.
    ASSERT_TRUE(client.readSome(4096));
    if (GetParam().reset) client.resetOnClose();
  }
  // Runs the main loop until the server has dropped the client, which shows it did not wait for
  // the idle time-out.
  ASSERT_TRUE(
      platform::testing::runMainUntil([&] { return server_->clientCountForTesting() == 0; }));
  // The server still serves new clients after the disconnect.
  const auto response = roundTrip(port_, "GET /app.js HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, kAppJs);
}

INSTANTIATE_TEST_SUITE_P(Ways, DisconnectTest,
                         ::testing::Values(DisconnectCase{"Close", false},
                                           DisconnectCase{"Reset", true}),
                         [](const auto& testInfo) { return testInfo.param.name; });

TEST_F(ServingTest, ThirtyThirdClientIsRefusedUntilOneLeaves) {
  // The limit as written down, not as the server's constant says.
  constexpr std::size_t kLimit = 32;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (std::size_t i = 0; i < kLimit; ++i) {
    clients.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(clients.back()->connected());
  }
  // Connecting is not enough; this waits until the server counts all 32 clients.
  ASSERT_TRUE(
      platform::testing::runMainUntil([&] { return server_->clientCountForTesting() == kLimit; }));

  // The 33rd connection is accepted at the socket level and then closed without a response.
  RawClient refused(port_);
  ASSERT_TRUE(refused.connected());
  EXPECT_TRUE(refused.closedWithoutResponse());
  EXPECT_EQ(server_->clientCountForTesting(), kLimit);

  // Once one client leaves and the count drops to 31, a new request is served.
  clients.front()->close();
  ASSERT_TRUE(platform::testing::runMainUntil(
      [&] { return server_->clientCountForTesting() == kLimit - 1; }));

  const auto response = roundTrip(port_, "GET /app.js HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, kAppJs);
  // The waiting clients were never disturbed.
  EXPECT_TRUE(clients.back()->staysOpen(0));
}

// The idle time-out runs on the manual clock: no test waits for real seconds.
class IdleTimeoutTest : public ServingTest {
 protected:
  // Built with the fixture and before SetUp runs, so the clock is in place when the server starts.
  platform::testing::ManualClock clock_;
};

TEST_F(IdleTimeoutTest, SilentConnectionIsClosedAfterThirtySeconds) {
  RawClient client(port_);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(
      platform::testing::runMainUntil([&] { return server_->clientCountForTesting() == 1; }));

  // Just short of 30 seconds the connection must still be counted and open.
  clock_.advance(29.9);
  EXPECT_EQ(server_->clientCountForTesting(), 1u);
  EXPECT_TRUE(client.staysOpen(50));

  // The extra 0.1 reaches 30 seconds, and the connection closes without an answer.
  clock_.advance(0.1);
  EXPECT_EQ(server_->clientCountForTesting(), 0u);
  EXPECT_TRUE(client.closedWithoutResponse());
}

TEST_F(IdleTimeoutTest, ConnectionStoppingInTheHeadIsClosedWithoutResponse) {
  RawClient client(port_);
  ASSERT_TRUE(client.connected());
  // A partial head with no blank line, which the server reads but cannot answer.
  client.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  ASSERT_TRUE(
      platform::testing::runMainUntil([&] { return server_->clientCountForTesting() == 1; }));
  // Each read of the head re-arms the time-out, so the deadline depends on when the server read
  // the partial head; two idle periods cover it either way.
  clock_.advance(30);
  if (server_->clientCountForTesting() != 0) clock_.advance(30);
  EXPECT_EQ(server_->clientCountForTesting(), 0u);
  EXPECT_TRUE(client.closedWithoutResponse());
}

TEST_F(IdleTimeoutTest, EveryPieceOfTheHeadRestartsTheIdleTime) {
  RawClient client(port_);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(
      platform::testing::runMainUntil([&] { return server_->clientCountForTesting() == 1; }));

  // 20 silent seconds after connecting, then a partial head that re-arms the time-out.
  clock_.advance(20);
  client.send("GET /app.js HTTP/1.1\r\n");
  ASSERT_TRUE(platform::testing::runMainUntil(
      [&] { return testing::serverHasReadEverything(port_, client.localPort()); }));
  // What the server read is handled on its queue; this waits for the queue to get there.
  ASSERT_TRUE(clock_.runUntilIdle());
  // 40 seconds after the connection came, 20 after its last bytes.
  clock_.advance(20);
  EXPECT_EQ(server_->clientCountForTesting(), 1u);

  // The blank line completes the head, which is then answered and the connection closed.
  client.send("\r\n");
  const auto raw = client.readUntilClosed();
  ASSERT_TRUE(raw);
  const auto response = testing::parseResponse(*raw);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, kAppJs);
}

}  // namespace
}  // namespace tessary
