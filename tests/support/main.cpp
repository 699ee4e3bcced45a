// Test entry point: every test process gets its own home and XDG folders and an
// English environment, so no test reads or writes the user's real settings.
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    auto home = std::make_unique<kq::test::TempDir>();
    setenv("HOME", home->path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home->path() / ".config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home->path() / ".local/share").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home->path() / ".cache").c_str(), 1);
    unsetenv("LANGUAGE");
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    setenv("LANG", "C.UTF-8", 1);
    int result = RUN_ALL_TESTS();
    home.reset();
    return result;
}
