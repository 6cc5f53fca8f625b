#include "service_channel.h"

#include <gtest/gtest.h>

TEST(Smoke, Builds) { EXPECT_EQ(IOCTL_SSP_CALL, 0x6F0u); }
