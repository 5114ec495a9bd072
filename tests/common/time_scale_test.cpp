// The reading of the time-scale setting.
#include "velt/time_scale.h"

#include <gtest/gtest.h>

namespace {

struct ScaleCase {
    const char* text;
    double scale;
};

TEST(TimeScale, SettingTexts) {
    // Only numbers above 0 and up to 1 are taken. The rest give 1.0: null, empty, zero, negative,
    // 1.5, nan, inf, or a number with trailing text such as "0.5x".
    const ScaleCase cases[] = {
        {nullptr, 1.0}, {"", 1.0},       {"0.01", 0.01}, {"1", 1.0},   {"0.5", 0.5},
        {"1e-3", 1e-3}, {"0", 1.0},      {"-0.5", 1.0},  {"1.5", 1.0}, {"0.5x", 1.0},
        {"abc", 1.0},   {" 0.25", 0.25}, {"nan", 1.0},   {"inf", 1.0},
    };
    for (const ScaleCase& c : cases) {
        EXPECT_DOUBLE_EQ(ParseTimeScale(c.text), c.scale) << (c.text ? c.text : "(null)");
    }
}

}  // namespace
