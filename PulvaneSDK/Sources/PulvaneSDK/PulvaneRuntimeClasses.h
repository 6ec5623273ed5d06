// The push SDK's classes in the object runtime: the selector forms of the error handler, the
// logger, the configuration, the storage, the device-information provider, the payload parser,
// the REST client and the gateway connection. Each selector form behaves as the operation it
// names; values cross as platform values, errors as error objects.
#pragma once

#include <memory>

#include "PulvaneSDK/PulvaneConfig.h"
#include "platform/ObjectRuntime.h"

namespace pulvane {

// Registers the classes once; later calls do nothing. Any thread.
void registerPulvaneRuntimeClasses();

// The runtime object of a configuration ("PulvaneConfig").
using PulvaneConfigObject = platform::objc::Wrapper<const PulvaneConfig>;
std::shared_ptr<PulvaneConfigObject> makeConfigObject(PulvaneConfig config);

class PulvaneStatistics;
// The runtime object of a statistics component ("PulvaneStatistics").
using PulvaneStatisticsObject = platform::objc::Wrapper<PulvaneStatistics>;
std::shared_ptr<PulvaneStatisticsObject> makeStatisticsObject(
    std::shared_ptr<PulvaneStatistics> statistics);

}  // namespace pulvane
