#include "TestSupport.hpp"
#include "codec/TicoGPU.hpp"

#include <gtest/gtest.h>

using namespace kq;

TEST(TicoGPU, EnabledStartsFromTheEnvironmentAndNoTranscoderExists) {
    struct Case {
        std::optional<std::string> cpuOnly;
        bool enabled;
    } cases[] = {{std::nullopt, true}, {"", false}, {"0", false}, {"1", false}};
    for (const Case& c : cases) {
        // The switch reads the environment once per process.
        EXPECT_EQ(test::runInChild([&] {
                      test::ScopedEnv env("KQ_CPU_ONLY", c.cpuOnly);
                      EXPECT_EQ(TicoGPU::enabled(), c.enabled);
                      TicoGPU::setEnabled(!c.enabled);
                      EXPECT_EQ(TicoGPU::enabled(), !c.enabled);
                      EXPECT_EQ(TicoGPU::shared(), nullptr);
                  }),
                  0)
            << c.cpuOnly.value_or("(absent)");
    }
}
