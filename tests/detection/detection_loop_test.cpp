#include "detection/platform_rules.h"
#include <gtest/gtest.h>
TEST(X, Z) {}
