// libFuzzer target for the REST client's reading of the push service's responses: the envelope
// around a device record, a bare record, and a 422 body. The first byte picks the status, the
// rest is the body. Besides crashes it checks that a device request succeeds only on 2xx, that a
// decoded record encodes and decodes to the same record, that a 422 is always the validation
// failure, and that a request without a value succeeds exactly on 2xx.
#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "PulvaneSDK/PulvaneLogger.h"
#include "PulvaneSDK/PulvaneNetworking.h"
#include "platform/testing/Fuzzing.h"

using platform::fuzzing::require;

namespace {

constexpr std::array<std::int64_t, 8> kStatuses{200, 201, 204, 299, 422, 400, 500, 302};

const bool kQuiet = [] {
  pulvane::PulvaneLogger::setLogLevel(pulvane::LogLevel::none);
  pulvane::PulvaneLogger::setIsConsoleEnabled(false);
  return true;
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)kQuiet;
  if (size == 0) return 0;
  const std::int64_t status = kStatuses[data[0] % kStatuses.size()];
  const platform::Data body(data + 1, data + size);
  const platform::HTTPURLResponse response{
      *platform::URL::fromString("https://push.example/api/v1/devices"), status, {}};
  const bool ok = status >= 200 && status <= 299;

  const auto device = pulvane::PulvaneNetworking::handleDeviceResponse(body, response, {});
  if (const auto* record = device.value()) {
    require(ok, "a device record only from a 2xx response");
    const auto again = pulvane::DeviceResponseInfo::fromJSON(nlohmann::json::parse(
        record->toJSON().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
    require(again.has_value(), "a decoded record decodes again");
    require(*again == *record, "a decoded record encodes and decodes the same");
  } else if (status == 422) {
    require(device.error() == pulvane::PulvaneError::validationFailed,
            "422 is a validation failure");
  } else if (ok) {
    require(device.error() == pulvane::PulvaneError::decodingError,
            "a bad 2xx body is a decoding failure");
  }

  const auto empty = pulvane::PulvaneNetworking::handleEmptyResponse(body, response, {});
  require(empty.isSuccess() == ok, "a request without a value succeeds exactly on 2xx");
  return 0;
}
