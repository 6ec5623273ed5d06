/*
 * Checks PulvaneError and PulvaneErrorHandler against fixed tables. kErrorTable gives each error
 * its numeric code, group and description. Value-parameterized suites run every row through code
 * lookup, description, the range predicates, the two platform::Error forms and back again. Further
 * tables drive PulvaneErrorHandler::mapError and its message, retry and delay policy, fed with
 * URL-domain errors built by urlError. ValidationErrorTest holds a LogRecorder so the line written
 * by validationError can be checked.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <unordered_set>
#include <vector>

#include "PulvaneSDK/PulvaneError.h"
#include "PulvaneSDK/PulvaneErrorHandler.h"
#include "PulvaneSDK/PulvaneLogger.h"
#include "PulvaneSDKTestSupport/LogRecorder.h"

namespace pulvane {
namespace {

// Groups by hundreds as the range tests read them.
enum class Group { configuration, permission, network, data, rejected, server, device, general };

// One row of kErrorTable: the case, the code it must report and be rebuilt from, the group the
// range predicates must agree with, and the exact description text.
struct ErrorCase {
  PulvaneError error;
  std::int64_t code;
  // Mostly the hundreds of the code, but 1999 and 7001 are filed as general along with 1900 to
  // 1902.
  Group group;
  const char* description;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ErrorCase& c, std::ostream* out) {
  *out << std::to_string(c.code);
}

// Every case in declaration order.
const std::vector<ErrorCase> kErrorTable = {
    {PulvaneError::notConfigured, 1000, Group::configuration, "SDK未配置，请先调用configure方法"},
    {PulvaneError::invalidConfiguration, 1001, Group::configuration, "SDK配置无效"},
    {PulvaneError::invalidURL, 1002, Group::configuration, "URL格式无效"},
    {PulvaneError::permissionDenied, 1100, Group::permission, "用户拒绝了推送通知权限"},
    {PulvaneError::permissionNotDetermined, 1101, Group::permission, "推送通知权限未确定"},
    {PulvaneError::pushNotSupported, 1102, Group::permission, "设备不支持推送通知"},
    {PulvaneError::networkError, 1200, Group::network, "网络连接失败"},
    {PulvaneError::invalidResponse, 1201, Group::network, "服务器响应格式无效"},
    {PulvaneError::noData, 1202, Group::network, "服务器未返回数据"},
    {PulvaneError::badRequest, 1400, Group::rejected, "请求参数错误"},
    {PulvaneError::unauthorized, 1401, Group::rejected, "App Key无效或已过期"},
    {PulvaneError::forbidden, 1403, Group::rejected, "访问被禁止，请检查应用权限"},
    {PulvaneError::notFound, 1404, Group::rejected, "请求的资源不存在"},
    {PulvaneError::validationFailed, 1422, Group::rejected, "请求数据验证失败"},
    {PulvaneError::serverError, 1500, Group::server, "服务器内部错误"},
    {PulvaneError::httpError, 1999, Group::general, "HTTP请求失败"},
    {PulvaneError::encodingError, 1300, Group::data, "数据编码失败"},
    {PulvaneError::decodingError, 1301, Group::data, "数据解码失败"},
    {PulvaneError::dataCorrupted, 1302, Group::data, "数据已损坏"},
    {PulvaneError::invalidDeviceToken, 1600, Group::device, "设备Token无效"},
    {PulvaneError::deviceRegistrationFailed, 1601, Group::device, "设备注册失败"},
    {PulvaneError::deviceUpdateFailed, 1602, Group::device, "设备信息更新失败"},
    {PulvaneError::unknownError, 1900, Group::general, "未知错误"},
    {PulvaneError::cancelled, 1901, Group::general, "操作已取消"},
    {PulvaneError::timeout, 1902, Group::general, "操作超时"},
    {PulvaneError::registrationInProgress, 7001, Group::general,
     "另一个注册流程正在进行，请稍后重试"},
};

// Each test below gets one kErrorTable row through GetParam.
class PulvaneErrorCaseTest : public ::testing::TestWithParam<ErrorCase> {};

// Round trip: the case gives its code and text, the code rebuilds the same case, and toString
// wraps the decimal code, so timeout gives "PulvaneError(1902)".
TEST_P(PulvaneErrorCaseTest, CodeDescriptionAndConstruction) {
  const ErrorCase& c = GetParam();
  EXPECT_EQ(errorCode(c.error), c.code);
  EXPECT_EQ(errorDescription(c.error), c.description);
  EXPECT_EQ(pulvaneErrorFromCode(c.code), c.error);
  EXPECT_EQ(localizedDescription(c.error), c.description);
  EXPECT_EQ(toString(c.error), "PulvaneError(" + std::to_string(c.code) + ")");
}

// Each predicate must be true for its own group only. isNetworkRelated spans three groups, so
// 1200, 1404 and 1500 count as network related while 1999 does not.
TEST_P(PulvaneErrorCaseTest, RangeTestsFollowTheHundreds) {
  const ErrorCase& c = GetParam();
  EXPECT_EQ(isConfigurationError(c.error), c.group == Group::configuration);
  EXPECT_EQ(isPermissionError(c.error), c.group == Group::permission);
  EXPECT_EQ(isDataError(c.error), c.group == Group::data);
  EXPECT_EQ(isDeviceError(c.error), c.group == Group::device);
  EXPECT_EQ(isNetworkRelated(c.error),
            c.group == Group::network || c.group == Group::rejected || c.group == Group::server);
}

// nsError builds the explicit object form. Its userInfo must equal this two-entry dictionary
// exactly, so an extra key, or a code stored as another type, fails.
TEST_P(PulvaneErrorCaseTest, ExplicitErrorObject) {
  const ErrorCase& c = GetParam();
  const platform::Error object = nsError(c.error);
  EXPECT_EQ(object.domain(), "PulvaneSDKErrorDomain");
  EXPECT_EQ(object.code(), c.code);
  const platform::Dictionary expectedInfo = {
      {"NSLocalizedDescription", c.description},
      {"PulvaneErrorCode", c.code},  // an integer, not a double or a text
  };
  EXPECT_EQ(object.userInfo(), expectedInfo);
}

// toBoundaryError gives the object form under the dotted domain. Both pulvaneErrorFrom and the
// handler's mapError must recover the original case from it.
TEST_P(PulvaneErrorCaseTest, CrossesSelectorBoundaryAndReadsBack) {
  const ErrorCase& c = GetParam();
  const platform::Error object = toBoundaryError(c.error);
  EXPECT_EQ(object.domain(), "PulvaneSDK.PulvaneError");
  EXPECT_EQ(object.code(), c.code);
  EXPECT_EQ(object.localizedDescription(), c.description);
  EXPECT_EQ(pulvaneErrorFrom(object), c.error);
  EXPECT_EQ(PulvaneErrorHandler::mapError(object), c.error);
}

// Runs each suite test once per row and names the run by its code, so names stay unique only while
// no two rows share a code.
INSTANTIATE_TEST_SUITE_P(AllCases, PulvaneErrorCaseTest, ::testing::ValuesIn(kErrorTable),
                         [](const ::testing::TestParamInfo<ErrorCase>& param) {
                           return std::to_string(param.param.code);
                         });

// kAllPulvaneErrors must match the table position by position. That order is declaration order,
// not numeric: httpError (1999) sits between serverError (1500) and encodingError (1300).
TEST(PulvaneErrorTest, AllCasesListMatchesDeclarationOrder) {
  ASSERT_EQ(kAllPulvaneErrors.size(), kErrorTable.size());
  for (std::size_t i = 0; i < kErrorTable.size(); ++i) {
    EXPECT_EQ(kAllPulvaneErrors[i], kErrorTable[i].error) << "position " << i;
  }
}

// Numbers beside real codes, such as 1402 between 1401 and 1403, or 7000 and 7002 around 7001,
// plus zero and a negative, must give no case.
TEST(PulvaneErrorTest, NumbersThatAreNoCodeConstructNothing) {
  for (std::int64_t number : {1402, 1203, 0, -1, 1099, 1998, 7000, 7002, 1405}) {
    EXPECT_EQ(pulvaneErrorFromCode(number), std::nullopt) << number;
  }
}

// Three insertions of one case, one of them rebuilt from 1902, collapse to a single element.
// Hashing and equality therefore agree between a named case and one built from its code.
TEST(PulvaneErrorTest, EqualityAndHashingGoByCode) {
  std::unordered_set<PulvaneError> set = {PulvaneError::timeout, PulvaneError::timeout,
                                          *pulvaneErrorFromCode(1902)};
  EXPECT_EQ(set.size(), 1u);
  EXPECT_EQ(*pulvaneErrorFromCode(7001), PulvaneError::registrationInProgress);
}

// operator<< writes the same form as toString, after whatever the stream already holds.
TEST(PulvaneErrorTest, StreamsInItsLogForm) {
  std::ostringstream out;
  out << "注册失败: " << PulvaneError::networkError;
  EXPECT_EQ(out.str(), "注册失败: PulvaneError(1200)");
}

// Recovery needs both the boundary domain and a known code. 1402 in that domain gives nothing, and
// the explicit nsError form of a valid case is not recognized either.
TEST(PulvaneErrorTest, BoundaryDomainWithUnknownCodeIsNotAPulvaneError) {
  const platform::Error object("PulvaneSDK.PulvaneError", 1402);
  EXPECT_EQ(pulvaneErrorFrom(object), std::nullopt);
  EXPECT_EQ(pulvaneErrorFrom(nsError(PulvaneError::timeout)), std::nullopt);
}

// --- PulvaneErrorHandler ---

struct MapCase {
  const char* name;
  // Holds either a PulvaneError or a platform::Error, as the rows below show.
  AnyError error;
  PulvaneError expected;
};

void PrintTo(const MapCase& c, std::ostream* out) {
  *out << c.name;
}

// Builds an error in the platform URL domain with the given code, so tables can feed mapError the
// codes it translates.
platform::Error urlError(std::int64_t code) {
  return platform::Error(std::string(platform::kURLErrorDomain), code);
}

class MapErrorTest : public ::testing::TestWithParam<MapCase> {};

TEST_P(MapErrorTest, Maps) {
  EXPECT_EQ(PulvaneErrorHandler::mapError(GetParam().error), GetParam().expected);
}

// mapError keeps PulvaneError values and reads boundary objects back. URL-domain codes become
// timeout, invalidURL or cancelled when named, and networkError otherwise. Everything else gives
// unknownError: a foreign domain reusing a URL code, the explicit nsError form, an unknown
// boundary code and a default-constructed error.
INSTANTIATE_TEST_SUITE_P(
    Errors, MapErrorTest,
    ::testing::Values(
        MapCase{"OwnErrorUnchanged", PulvaneError::forbidden, PulvaneError::forbidden},
        MapCase{"OwnUnknownUnchanged", PulvaneError::unknownError, PulvaneError::unknownError},
        MapCase{"BoundaryObjectIsItsError", toBoundaryError(PulvaneError::unauthorized),
                PulvaneError::unauthorized},
        MapCase{"UrlTimedOut", urlError(-1001), PulvaneError::timeout},
        MapCase{"UrlBadURL", urlError(-1000), PulvaneError::invalidURL},
        MapCase{"UrlCancelled", urlError(-999), PulvaneError::cancelled},
        MapCase{"UrlNotConnected", urlError(-1009), PulvaneError::networkError},
        MapCase{"UrlCannotFindHost", urlError(-1003), PulvaneError::networkError},
        MapCase{"UrlUnknown", urlError(-1), PulvaneError::networkError},
        MapCase{"ForeignDomainSameCode", platform::Error("NSCocoaErrorDomain", -1001),
                PulvaneError::unknownError},
        MapCase{"ExplicitFormIsForeign", nsError(PulvaneError::timeout),
                PulvaneError::unknownError},
        MapCase{"BoundaryDomainUnknownCode", platform::Error("PulvaneSDK.PulvaneError", 1402),
                PulvaneError::unknownError},
        MapCase{"EmptyError", platform::Error(), PulvaneError::unknownError}),
    [](const ::testing::TestParamInfo<MapCase>& param) { return param.param.name; });

// Expected user text, retry verdict and delay in seconds for one error. Every non-retryable row
// expects a delay of 1.0.
struct PolicyCase {
  const char* name;
  AnyError error;
  const char* userMessage;
  bool retryable;
  double delay;
};

void PrintTo(const PolicyCase& c, std::ostream* out) {
  *out << c.name;
}

class RetryPolicyTest : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(RetryPolicyTest, MessageRetryAndDelay) {
  const PolicyCase& c = GetParam();
  EXPECT_EQ(PulvaneErrorHandler::userMessage(c.error), c.userMessage);
  EXPECT_EQ(PulvaneErrorHandler::isRetryable(c.error), c.retryable);
  EXPECT_EQ(PulvaneErrorHandler::retryDelay(c.error), c.delay);
}

// Only three cases are retried: network with a 2.0 delay, timeout with 5.0 and server with 10.0,
// whether given directly or as URL errors. Some cases have their own user text and others show
// their description. The foreign-domain row shows the unknownError text rather than its own
// description.
INSTANTIATE_TEST_SUITE_P(
    Errors, RetryPolicyTest,
    ::testing::Values(
        PolicyCase{"NotConfigured", PulvaneError::notConfigured, "SDK未正确配置，请联系开发者",
                   false, 1.0},
        PolicyCase{"PermissionDenied", PulvaneError::permissionDenied, "请在设置中开启推送通知权限",
                   false, 1.0},
        PolicyCase{"Network", PulvaneError::networkError, "网络连接失败，请检查网络设置", true,
                   2.0},
        PolicyCase{"UrlNotConnected", urlError(-1009), "网络连接失败，请检查网络设置", true, 2.0},
        PolicyCase{"Unauthorized", PulvaneError::unauthorized, "应用认证失败，请重新启动应用",
                   false, 1.0},
        PolicyCase{"Server", PulvaneError::serverError, "服务暂时不可用，请稍后重试", true, 10.0},
        PolicyCase{"Timeout", PulvaneError::timeout, "操作超时", true, 5.0},
        PolicyCase{"UrlTimedOut", urlError(-1001), "操作超时", true, 5.0},
        PolicyCase{"BadRequest", PulvaneError::badRequest, "请求参数错误", false, 1.0},
        PolicyCase{"HttpStatus", PulvaneError::httpError, "HTTP请求失败", false, 1.0},
        PolicyCase{"InvalidResponse", PulvaneError::invalidResponse, "服务器响应格式无效", false,
                   1.0},
        PolicyCase{"Cancelled", urlError(-999), "操作已取消", false, 1.0},
        PolicyCase{"ForeignDomain", platform::Error::withDescription("Other", 5, "别的错误"),
                   "未知错误", false, 1.0},
        PolicyCase{"InProgress", PulvaneError::registrationInProgress,
                   "另一个注册流程正在进行，请稍后重试", false, 1.0}),
    [](const ::testing::TestParamInfo<PolicyCase>& param) { return param.param.name; });

// Both mappers ignore their input: a PulvaneError, a URL error and a foreign error all give 1300
// and 1301.
TEST(PulvaneErrorHandlerTest, EncodingAndDecodingMapToTheirCodesWhateverTheError) {
  const std::vector<AnyError> errors = {PulvaneError::timeout, urlError(-1001),
                                        platform::Error("NSCocoaErrorDomain", 4864)};
  for (const AnyError& error : errors) {
    EXPECT_EQ(PulvaneErrorHandler::mapEncodingError(error), PulvaneError::encodingError);
    EXPECT_EQ(PulvaneErrorHandler::mapDecodingError(error), PulvaneError::decodingError);
  }
}

// The fixture is built anew per test, so each test gets its own LogRecorder.
class ValidationErrorTest : public ::testing::Test {
 protected:
  pulvane::testing::LogRecorder log_;
};

// An empty message still yields validationFailed but must leave no log line.
TEST_F(ValidationErrorTest, EmptyMessageReturns1422AndLogsNothing) {
  EXPECT_EQ(PulvaneErrorHandler::validationError(""), PulvaneError::validationFailed);
  EXPECT_TRUE(log_.lines().empty());
}

// A non-empty message is logged once, at error level, with a prefix before the text.
TEST_F(ValidationErrorTest, MessageIsLoggedAtErrorFirst) {
  EXPECT_EQ(PulvaneErrorHandler::validationError("token 格式错误"), PulvaneError::validationFailed);
  EXPECT_EQ(
      log_.lines(),
      (std::vector<pulvane::testing::LogLine>{{LogLevel::error, "服务器错误: token 格式错误"}}));
}

}  // namespace
}  // namespace pulvane
