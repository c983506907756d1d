/*
 * Checks that the core version is at least 1, so zero fails.
 */
#include <gtest/gtest.h>

#include "qtz/common/version.hpp"

TEST(CoreVersion, IsPositive) { EXPECT_GE(qtz::core_version(), 1); }
