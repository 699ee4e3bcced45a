// Process-wide profiling and rate-search switches.
#include "tico.h"

#include <gtest/gtest.h>

TEST(TicoSwitches, SetAndTake) {
    EXPECT_EQ(g_rc_warm, 1);
    EXPECT_EQ(g_rc_check, 0);
    tico_rc_mode(0, 1);
    EXPECT_EQ(g_rc_warm, 0);
    EXPECT_EQ(g_rc_check, 1);
    // Puts both switches back to the values checked at the top, because they are process-wide and
    // would stay changed for tests that run later.
    tico_rc_mode(1, 0);

    tico_prof_enable(1);
    EXPECT_EQ(g_prof_on, 1);
    tico_prof_enable(0);
    EXPECT_EQ(g_prof_on, 0);

    pthread_mutex_lock(&g_prof_mu);
    for (int i = 0; i < 8; ++i) g_prof[i] = i + 0.5;
    pthread_mutex_unlock(&g_prof_mu);
    double out[8] = {};
    tico_prof_take(out);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], i + 0.5);
    // Taking also clears the totals, so a second take gives zeros.
    tico_prof_take(out);
    for (double v : out) EXPECT_EQ(v, 0.0);
}
