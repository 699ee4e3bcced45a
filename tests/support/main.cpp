// Test entry point: every test process gets its own home and XDG folders and an
// English environment, so no test reads or writes the user's real settings. RAW
// transcodes take the processor path unless a test turns the GPU transcoder on.
#include "TestSupport.hpp"

#include "loc/L10n.hpp"
#include "platform/Defaults.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KQ_ADDRESS_SANITIZER 1
// The GPU tests run on PoCL, whose kernel compiler replaces the alternate signal
// stacks of threads (ASan would fail to release its own when a thread ends) and
// keeps some of its objects until exit. x265 3.5 never frees one parameter block
// per opened encoder (its frames carry no frame pointers, so the library is named).
// Leaks of our own still show. LeakSanitizer 14 also records the dynamic TLS
// blocks of PoCL's compiler threads and, now and then, scans one after glibc
// freed it and dies at exit; untracked, those blocks are plain heap chunks that
// it still reaches through each thread's TLS vector.
extern "C" const char* __asan_default_options() { return "use_sigaltstack=0:intercept_tls_get_addr=0"; }
extern "C" const char* __lsan_default_suppressions() { return "leak:libpocl.so\nleak:libx265.so\n"; }
#endif
#endif

namespace fs = std::filesystem;

namespace {

// The interface language is one per process: every test starts in the one a new
// process has (English, none stored), whatever the test before it chose.
class NewProcessLanguage : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override {
        kq::L10n::set(kq::AppLanguage::en);
        kq::Defaults::standard().remove("kq.language");
    }
};

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    auto home = std::make_unique<kq::test::TempDir>();
    setenv("HOME", home->path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home->path() / ".config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home->path() / ".local/share").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home->path() / ".cache").c_str(), 1);
    // The program's own switches (KQ_...) take their defaults, whatever the shell holds.
    std::vector<std::string> switches;
    for (char** entry = environ; *entry; ++entry)
        if (std::string_view name(*entry); name.starts_with("KQ_") && !name.starts_with("KQ_BINARY_DIR="))
            switches.emplace_back(name.substr(0, name.find('=')));
    for (const std::string& name : switches) unsetenv(name.c_str());
    // OpenCL sees PoCL's processor device alone, as CI does: a GPU of the machine
    // would change the device that runs, and hide the behaviour without one.
    const fs::path vendors = home->path() / "opencl-vendors";
    fs::create_directories(vendors);
    std::error_code ec;
    for (const auto& icd : fs::directory_iterator("/etc/OpenCL/vendors", ec))
        if (kq::test::readFile(icd.path()).find("pocl") != std::string::npos)
            fs::copy_file(icd.path(), vendors / icd.path().filename());
    setenv("OCL_ICD_VENDORS", vendors.c_str(), 1);
    unsetenv("LANGUAGE");
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    setenv("LANG", "C.UTF-8", 1);
    setenv("KQ_CPU_ONLY", "1", 1);
    // PoCL compiles kernels slowly: every test process and program it starts shares
    // one cache of compiled kernels in the build tree.
    if (const char* binary = std::getenv("KQ_BINARY_DIR"))
        setenv("POCL_CACHE_DIR", (std::string(binary) + "/pocl-cache").c_str(), 0);
#ifdef KQ_ADDRESS_SANITIZER
    // Programs the tests start (kqconv) load the same libraries: same options.
    const auto suppressions = home->path() / "lsan.supp";
    kq::test::writeFile(suppressions, __lsan_default_suppressions());
    setenv("ASAN_OPTIONS", __asan_default_options(), 1);
    // Quiet about the suppressed leaks: kqconv's standard error is compared.
    setenv("LSAN_OPTIONS", ("print_suppressions=0:suppressions=" + suppressions.string()).c_str(), 1);
#endif
    ::testing::UnitTest::GetInstance()->listeners().Append(new NewProcessLanguage);
    int result = RUN_ALL_TESTS();
    home.reset();
    return result;
}
