#include "PulvaneSDK/PulvaneError.h"
