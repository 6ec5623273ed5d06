/*
 * Fixes, through table-driven gtest cases, how PulvaneConfig and PulvaneEnvironment behave. It
 * covers how the environment is derived from a base URL, how endpoint URLs are joined, what counts
 * as valid, what the description prints, and how both types encode to and decode from JSON. Most
 * suites are parameterised: each case struct carries a name that PrintTo and the instantiation's
 * name generator use, so listings show readable names. The expected strings are exact, so they
 * record trimming, slash and case rules that any change to the config code must keep or update
 * here.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "PulvaneSDK/PulvaneConfig.h"

namespace pulvane {
namespace {

using Kind = PulvaneEnvironment::Kind;

// One row: a base URL, the environment expected from both the config and fromBaseURL, and the
// exact text its description must give.
struct EnvironmentDerivationCase {
  const char* name;
  std::string baseURL;
  PulvaneEnvironment expected;
  std::string description;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const EnvironmentDerivationCase& c, std::ostream* out) {
  *out << c.name;
}

class EnvironmentDerivationTest : public ::testing::TestWithParam<EnvironmentDerivationCase> {};

// Checks the config's stored environment against the static derivation, so the constructor and
// fromBaseURL cannot drift apart.
TEST_P(EnvironmentDerivationTest, Derives) {
  const EnvironmentDerivationCase& c = GetParam();
  const PulvaneConfig config("app", "key", c.baseURL);
  EXPECT_EQ(config.environment(), c.expected);
  EXPECT_EQ(config.environment().description(), c.description);
  EXPECT_EQ(PulvaneEnvironment::fromBaseURL(c.baseURL), c.expected);
}

// The rows fix the order of the rules. A loopback address or localhost anywhere in the string,
// even in a query or path, gives development, ahead of the service domain. The service domain
// anywhere gives production. Matching is case-sensitive and nothing is trimmed, so every other
// string, blank or empty included, becomes custom with the string kept verbatim.
INSTANTIATE_TEST_SUITE_P(
    BaseURLs, EnvironmentDerivationTest,
    ::testing::Values(
        EnvironmentDerivationCase{"DefaultIsProduction", std::string(kPulvaneDefaultBaseURL),
                                  PulvaneEnvironment::production(), "production"},
        EnvironmentDerivationCase{"ServiceDomainAnywhere", "http://proxy.example/pulvane.com",
                                  PulvaneEnvironment::production(), "production"},
        EnvironmentDerivationCase{"Localhost", "http://localhost:8080/api",
                                  PulvaneEnvironment::development(), "development"},
        EnvironmentDerivationCase{"Loopback", "http://127.0.0.1:3000",
                                  PulvaneEnvironment::development(), "development"},
        EnvironmentDerivationCase{"LoopbackWinsOverServiceDomain",
                                  "https://api.pulvane.com/api/v1?upstream=127.0.0.1",
                                  PulvaneEnvironment::development(), "development"},
        EnvironmentDerivationCase{"LocalhostInPath", "https://api.pulvane.com/localhost/v1",
                                  PulvaneEnvironment::development(), "development"},
        EnvironmentDerivationCase{"CaseSensitive", "https://API.PULVANE.COM/api/v1",
                                  PulvaneEnvironment::custom("https://API.PULVANE.COM/api/v1"),
                                  "custom(https://API.PULVANE.COM/api/v1)"},
        EnvironmentDerivationCase{"OtherHostIsCustom", "https://push.example.org/v2",
                                  PulvaneEnvironment::custom("https://push.example.org/v2"),
                                  "custom(https://push.example.org/v2)"},
        EnvironmentDerivationCase{"CustomKeepsBlanks", " https://push.example.org ",
                                  PulvaneEnvironment::custom(" https://push.example.org "),
                                  "custom( https://push.example.org )"},
        EnvironmentDerivationCase{"EmptyIsCustomEmpty", "", PulvaneEnvironment::custom(""),
                                  "custom()"}),
    [](const ::testing::TestParamInfo<EnvironmentDerivationCase>& param) {
      // The case name becomes the test name; gtest needs these unique and made only of letters,
      // digits and underscores.
      return param.param.name;
    });

// Equality compares the kind and, for custom, the stored string; custom("") still differs from
// production.
TEST(PulvaneEnvironmentTest, EqualityComparesCaseAndCustomString) {
  EXPECT_EQ(PulvaneEnvironment::custom("a"), PulvaneEnvironment::custom("a"));
  EXPECT_NE(PulvaneEnvironment::custom("a"), PulvaneEnvironment::custom("b"));
  EXPECT_NE(PulvaneEnvironment::custom(""), PulvaneEnvironment::production());
  EXPECT_NE(PulvaneEnvironment::production(), PulvaneEnvironment::development());
  EXPECT_EQ(PulvaneEnvironment::custom("x").kind(), Kind::custom);
  EXPECT_EQ(PulvaneEnvironment::custom("x").customBaseURL(), "x");
}

// One row: base URL and path in, the exact joined URL out.
struct UrlCase {
  const char* name;
  std::string baseURL;
  std::string path;
  std::string expected;
};

void PrintTo(const UrlCase& c, std::ostream* out) {
  *out << c.name;
}

class UrlBuildingTest : public ::testing::TestWithParam<UrlCase> {};

// Builds a fresh config per row, so the app id and key play no part in the result.
TEST_P(UrlBuildingTest, Builds) {
  const UrlCase& c = GetParam();
  EXPECT_EQ(PulvaneConfig("app", "key", c.baseURL).urlFor(c.path), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, UrlBuildingTest,
    ::testing::Values(UrlCase{"Plain", "https://api.pulvane.com/api/v1", "apps/a/devices",
                              "https://api.pulvane.com/api/v1/apps/a/devices"},
                      UrlCase{"OneLeadingSlashRemoved", "https://api.pulvane.com/api/v1",
                              "/apps/a/devices", "https://api.pulvane.com/api/v1/apps/a/devices"},
                      UrlCase{"TwoLeadingSlashesKeepOne", "https://h/v1", "//apps",
                              "https://h/v1//apps"},
                      UrlCase{"TrailingSlashStays", "https://h/v1/", "apps", "https://h/v1//apps"},
                      UrlCase{"BlanksAndLineBreaksTrimmed", " \t\nhttps://h/v1\r\n ", "/apps",
                              "https://h/v1/apps"},
                      UrlCase{"UnicodeSpacesTrimmed", "\u3000\u00A0https://h/v1\u2028", "apps",
                              "https://h/v1/apps"},
                      UrlCase{"InnerBlanksKept", "https://h/a b", "c d", "https://h/a b/c d"},
                      UrlCase{"EmptyPath", "https://h", "", "https://h/"},
                      UrlCase{"SlashOnlyPath", "https://h", "/", "https://h/"},
                      UrlCase{"EmptyBase", "", "apps", "/apps"},
                      UrlCase{"BlankBase", "  ", "/apps", "/apps"},
                      UrlCase{"NonSpaceUnicodeKept", "é://h", "ü", "é://h/ü"}),
    [](const ::testing::TestParamInfo<UrlCase>& param) { return param.param.name; });

// Registration and statistics URLs are the base joined with apps/<id>/… following the urlFor
// rules. The id is inserted raw, not percent-escaped, and an empty id leaves a double slash.
TEST(PulvaneConfigTest, EndpointURLs) {
  struct Case {
    std::string baseURL;
    std::string appId;
    std::string registration;
    std::string statistics;
  };
  const std::vector<Case> cases = {
      {std::string(kPulvaneDefaultBaseURL), "app123",
       "https://api.pulvane.com/api/v1/apps/app123/devices",
       "https://api.pulvane.com/api/v1/apps/app123/push/statistics/report"},
      {"http://localhost:8080/", "a", "http://localhost:8080//apps/a/devices",
       "http://localhost:8080//apps/a/push/statistics/report"},
      // The id goes in unescaped.
      {"https://h", "a b/c?", "https://h/apps/a b/c?/devices",
       "https://h/apps/a b/c?/push/statistics/report"},
      {"https://h", "", "https://h/apps//devices", "https://h/apps//push/statistics/report"},
  };
  for (const Case& c : cases) {
    const PulvaneConfig config(c.appId, "key", c.baseURL);
    EXPECT_EQ(config.deviceRegistrationURL(), c.registration);
    EXPECT_EQ(config.statisticsURL(), c.statistics);
  }
}

// Accessors return the constructor arguments untouched; trimming happens only while URLs are
// built, not in what is stored.
TEST(PulvaneConfigTest, KeepsTheStringsAsPassed) {
  const PulvaneConfig config(" id ", "key\n", " https://h/ ");
  EXPECT_EQ(config.appId(), " id ");
  EXPECT_EQ(config.appKey(), "key\n");
  EXPECT_EQ(config.baseURL(), " https://h/ ");
}

// Valid means all three strings are non-empty, and blanks count as content. The description lists
// the id, base URL, environment and validity, but must never contain the key.
TEST(PulvaneConfigTest, ValidityAndDescription) {
  struct Case {
    std::string appId, appKey, baseURL;
    bool valid;
    std::string description;
  };
  const std::vector<Case> cases = {
      {"app1", "secret-key", std::string(kPulvaneDefaultBaseURL), true,
       "PulvaneConfig:\n- AppID: app1\n- BaseURL: https://api.pulvane.com/api/v1\n"
       "- Environment: production\n- Valid: true"},
      {"app1", "secret-key", "http://127.0.0.1", true,
       "PulvaneConfig:\n- AppID: app1\n- BaseURL: http://127.0.0.1\n"
       "- Environment: development\n- Valid: true"},
      {"", "secret-key", "https://x.org", false,
       "PulvaneConfig:\n- AppID: \n- BaseURL: https://x.org\n"
       "- Environment: custom(https://x.org)\n- Valid: false"},
      {"app1", "", "https://x.org", false,
       "PulvaneConfig:\n- AppID: app1\n- BaseURL: https://x.org\n"
       "- Environment: custom(https://x.org)\n- Valid: false"},
      {"app1", "secret-key", "", false,
       "PulvaneConfig:\n- AppID: app1\n- BaseURL: \n- Environment: custom()\n- Valid: false"},
      // Blanks are content: nothing is trimmed for validity.
      {" ", " ", " ", true,
       "PulvaneConfig:\n- AppID:  \n- BaseURL:  \n- Environment: custom( )\n- Valid: true"},
  };
  for (const Case& c : cases) {
    const PulvaneConfig config(c.appId, c.appKey, c.baseURL);
    EXPECT_EQ(config.isValid(), c.valid);
    EXPECT_EQ(config.description(), c.description);
    // An empty key is found at position 0 of any string, and a one-blank key in the description's
    // own spaces, so absence is checked only for other keys.
    if (!c.appKey.empty() && c.appKey != " ") {
      EXPECT_EQ(config.description().find(c.appKey), std::string::npos);
    }
  }
}

// toJSON writes exactly four string members, with environment as its description text, not the
// tagged object that PulvaneEnvironment::toJSON produces.
TEST(PulvaneConfigJSONTest, EncodesFourStringMembers) {
  const PulvaneConfig config("app1", "key1", " http://localhost:9000/ ");
  const nlohmann::json expected = {{"app_id", "app1"},
                                   {"app_key", "key1"},
                                   {"base_url", " http://localhost:9000/ "},
                                   {"environment", "development"}};
  EXPECT_EQ(config.toJSON(), expected);
  // Parsing toJSONString must give the same object, so the string form carries nothing more or
  // less than toJSON.
  EXPECT_EQ(nlohmann::json::parse(config.toJSONString()), expected);
  EXPECT_EQ(PulvaneConfig("a", "k", "https://o.org").toJSON()["environment"],
            "custom(https://o.org)");
}

// The rows cover empty strings, non-ASCII text, and quotes, backslashes and newlines that JSON
// must escape; each must survive encoding and decoding unchanged.
TEST(PulvaneConfigJSONTest, RoundTrips) {
  const std::vector<PulvaneConfig> configs = {
      PulvaneConfig("app1", "key1", std::string(kPulvaneDefaultBaseURL)),
      PulvaneConfig("", "", ""),
      PulvaneConfig("应用", "密钥\"\\", " https://o.org/\n"),
  };
  for (const PulvaneConfig& original : configs) {
    platform::Error error;
    const auto decoded = PulvaneConfig::fromJSONString(original.toJSONString(), &error);
    // ASSERT stops at the first row that fails to decode, printing the decoder's message.
    ASSERT_TRUE(decoded) << error.localizedDescription();
    EXPECT_EQ(decoded->appId(), original.appId());
    EXPECT_EQ(decoded->appKey(), original.appKey());
    EXPECT_EQ(decoded->baseURL(), original.baseURL());
    EXPECT_EQ(decoded->environment(), original.environment());
  }
}

// Decoding skips any environment member, whatever its type, and any extra members, and derives the
// environment from base_url again; a stored "production" beside a loopback URL still yields
// development.
TEST(PulvaneConfigJSONTest, EnvironmentIsDerivedNotRead) {
  struct Case {
    const char* json;
    PulvaneEnvironment expected;
  };
  const std::vector<Case> cases = {
      {R"({"app_id":"a","app_key":"k","base_url":"http://127.0.0.1:8080","environment":"production"})",
       PulvaneEnvironment::development()},
      {R"({"app_id":"a","app_key":"k","base_url":"https://api.pulvane.com/api/v1"})",
       PulvaneEnvironment::production()},
      {R"({"app_id":"a","app_key":"k","base_url":"https://o.org","environment":42,"extra":[1]})",
       PulvaneEnvironment::custom("https://o.org")},
  };
  for (const Case& c : cases) {
    const auto config = PulvaneConfig::fromJSONString(c.json);
    ASSERT_TRUE(config) << c.json;
    EXPECT_EQ(config->environment(), c.expected) << c.json;
  }
}

// One undecodable document and the error code its failure must carry.
struct DecodeFailureCase {
  const char* name;
  std::string json;
  std::int64_t code;
};

void PrintTo(const DecodeFailureCase& c, std::ostream* out) {
  *out << c.name;
}

class ConfigDecodeFailureTest : public ::testing::TestWithParam<DecodeFailureCase> {};

// Every failure fills the error with the domain string checked below and a non-empty message. The
// rows show code 4865 for a missing or null member, and 4864 for a wrong type, a non-object,
// malformed or empty text, or invalid UTF-8.
TEST_P(ConfigDecodeFailureTest, FailsWithDecodingError) {
  const DecodeFailureCase& c = GetParam();
  platform::Error error;
  EXPECT_FALSE(PulvaneConfig::fromJSONString(c.json, &error));
  EXPECT_EQ(error.domain(), "NSCocoaErrorDomain");
  EXPECT_EQ(error.code(), c.code);
  EXPECT_FALSE(error.localizedDescription().empty());
  // Without an error slot the failure is still just an empty result.
  EXPECT_FALSE(PulvaneConfig::fromJSONString(c.json));
}

INSTANTIATE_TEST_SUITE_P(
    Documents, ConfigDecodeFailureTest,
    ::testing::Values(
        DecodeFailureCase{"MissingAppId", R"({"app_key":"k","base_url":"u"})", 4865},
        DecodeFailureCase{"MissingAppKey", R"({"app_id":"a","base_url":"u"})", 4865},
        DecodeFailureCase{"MissingBaseURL",
                          R"({"app_id":"a","app_key":"k","environment":"production"})", 4865},
        DecodeFailureCase{"NullAppKey", R"({"app_id":"a","app_key":null,"base_url":"u"})", 4865},
        DecodeFailureCase{"NumberAppId", R"({"app_id":7,"app_key":"k","base_url":"u"})", 4864},
        DecodeFailureCase{"ArrayBaseURL", R"({"app_id":"a","app_key":"k","base_url":["u"]})", 4864},
        DecodeFailureCase{"NotAnObject", R"(["a","k","u"])", 4864},
        DecodeFailureCase{"Malformed", R"({"app_id":"a",)", 4864},
        DecodeFailureCase{"Empty", "", 4864},
        DecodeFailureCase{"InvalidUTF8",
                          "{\"app_id\":\"\xff\",\"app_key\":\"k\",\"base_url\":\"u\"}", 4864}),
    [](const ::testing::TestParamInfo<DecodeFailureCase>& param) { return param.param.name; });

// A stored field with invalid UTF-8 must encode without throwing, and the output must decode
// again; the InvalidUTF8 row shows the decoder rejects raw invalid bytes, so the encoder must not
// pass them through as they are.
TEST(PulvaneConfigJSONTest, InvalidTextInFieldsEncodesWithoutThrowing) {
  const PulvaneConfig config("\xff\xfe", "k", "https://o.org");
  std::string encoded;
  EXPECT_NO_THROW(encoded = config.toJSONString());
  EXPECT_TRUE(PulvaneConfig::fromJSONString(encoded));
}

// An environment encodes as an object with a type tag, plus a value member only for custom.
TEST(PulvaneEnvironmentJSONTest, Encodes) {
  EXPECT_EQ(PulvaneEnvironment::production().toJSON(), nlohmann::json({{"type", "production"}}));
  EXPECT_EQ(PulvaneEnvironment::development().toJSON(), nlohmann::json({{"type", "development"}}));
  EXPECT_EQ(PulvaneEnvironment::custom("https://o.org").toJSON(),
            nlohmann::json({{"type", "custom"}, {"value", "https://o.org"}}));
}

TEST(PulvaneEnvironmentJSONTest, RoundTrips) {
  for (const auto& environment :
       {PulvaneEnvironment::production(), PulvaneEnvironment::development(),
        PulvaneEnvironment::custom(""), PulvaneEnvironment::custom("http://h:1/")}) {
    // Each kind, including an empty custom string, must come back equal after encoding and
    // decoding.
    EXPECT_EQ(PulvaneEnvironment::fromJSON(environment.toJSON()), environment);
  }
}

// One environment document; an empty expectation means decoding must fail.
struct EnvironmentDecodeCase {
  const char* name;
  const char* json;
  std::optional<PulvaneEnvironment> expected;  // empty: decoding fails
};

void PrintTo(const EnvironmentDecodeCase& c, std::ostream* out) {
  *out << c.name;
}

class EnvironmentDecodeTest : public ::testing::TestWithParam<EnvironmentDecodeCase> {};

// A successful decode must leave the error untouched (empty domain), and a failed one must fill
// it.
TEST_P(EnvironmentDecodeTest, Decodes) {
  const EnvironmentDecodeCase& c = GetParam();
  platform::Error error;
  EXPECT_EQ(PulvaneEnvironment::fromJSON(nlohmann::json::parse(c.json), &error), c.expected);
  EXPECT_EQ(error.domain().empty(), c.expected.has_value());
}

// Decoding is lenient about the tag: any string type other than exactly "development" or "custom"
// gives production, and value is read only for custom, where it must be a string. A missing or
// non-string type, or a document that is not an object, fails.
INSTANTIATE_TEST_SUITE_P(
    Documents, EnvironmentDecodeTest,
    ::testing::Values(
        EnvironmentDecodeCase{"Production", R"({"type":"production"})",
                              PulvaneEnvironment::production()},
        EnvironmentDecodeCase{"Development", R"({"type":"development","value":"ignored"})",
                              PulvaneEnvironment::development()},
        EnvironmentDecodeCase{"Custom", R"({"type":"custom","value":"https://o.org"})",
                              PulvaneEnvironment::custom("https://o.org")},
        EnvironmentDecodeCase{"MisspeltIsProduction", R"({"type":"developmnet"})",
                              PulvaneEnvironment::production()},
        EnvironmentDecodeCase{"OtherCaseIsProduction", R"({"type":"Custom"})",
                              PulvaneEnvironment::production()},
        EnvironmentDecodeCase{"CustomWithoutValue", R"({"type":"custom"})", std::nullopt},
        EnvironmentDecodeCase{"CustomNumberValue", R"({"type":"custom","value":3})", std::nullopt},
        EnvironmentDecodeCase{"MissingType", R"({"value":"x"})", std::nullopt},
        EnvironmentDecodeCase{"NumberType", R"({"type":1})", std::nullopt},
        EnvironmentDecodeCase{"NotAnObject", R"("production")", std::nullopt}),
    [](const ::testing::TestParamInfo<EnvironmentDecodeCase>& param) { return param.param.name; });

}  // namespace
}  // namespace pulvane
