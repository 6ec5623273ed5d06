#include "PulvaneSDK/PulvaneError.h"

#include <gtest/gtest.h>

TEST(PulvaneErrorTest, Placeholder) { SUCCEED(); }
