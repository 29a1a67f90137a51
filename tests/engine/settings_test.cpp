#include "engine/settings.h"
#include "platform/user_defaults.h"

#include <gtest/gtest.h>

namespace korvel {
TEST(Settings, Placeholder) { EXPECT_EQ(Settings::defaults().size(), 13); }
}
