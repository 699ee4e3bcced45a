// Test entry point: every test process gets its own home and XDG folders and an
// English environment, so no test reads or writes the user's real settings.
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// The GPU tests run on PoCL, whose kernel compiler replaces the alternate signal
// stacks of threads (ASan would fail to release its own when a thread ends); its
// leaks are suppressed beside x265's in the core.
extern "C" const char* __asan_default_options() { return "use_sigaltstack=0"; }
#endif
#endif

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
