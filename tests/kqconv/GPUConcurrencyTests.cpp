// Several kqconv processes converting on the processor OpenCL device at once, as
// users run batches side by side: none may abort in the driver, and every output
// is the processor path's, byte for byte.
#include "EncodedClip.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <vector>

namespace kq {
namespace {

// Every file of a folder by name.
std::map<std::string, std::string> filesOf(const std::filesystem::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        files[entry.path().filename().string()] = test::readFile(entry.path());
    return files;
}

TEST(KqconvGPU, ConcurrentConversionsOnTheProcessorDeviceGiveTheProcessorsBytes) {
    test::TempDir dir;
    // Two plane sizes, so that each process meets several kernel shapes.
    const std::vector<std::string> clips = {(dir / "A001.NEV").string(), (dir / "B002.NEV").string()};
    test::writeClip(clips[0], test::encodedClip(RawFlavor::nraw, 4, 256, 64));
    test::writeClip(clips[1], test::encodedClip(RawFlavor::nraw, 3, 200, 48));
    auto convert = [&](const std::filesystem::path& out, bool cpu) {
        std::vector<std::string> arguments = {KQCONV_PATH, "raw"};
        if (cpu) arguments.emplace_back("--cpu");
        for (const char* option : {"--res", "source", "--cq", "3", "--nr", "60:30", "--cnr", "--parallel", "3"})
            arguments.emplace_back(option);
        arguments.push_back(out.string());
        arguments.insert(arguments.end(), clips.begin(), clips.end());
        return test::runProgram(arguments);
    };
    const auto reference = convert(dir / "cpu", true);
    ASSERT_TRUE(reference && reference->status == 0) << (reference ? reference->error : "did not start");
    const auto want = filesOf(dir / "cpu");
    ASSERT_EQ(want.size(), 2u);

    // A cold kernel cache of their own: the processes also build the programs at once.
    test::ScopedEnv cache("POCL_CACHE_DIR", (dir / "kernels").string());
    test::ScopedEnv allow("KQ_GPU_ALLOW_CPU", "1");
    test::ScopedEnv gpu("KQ_CPU_ONLY", std::nullopt);
    constexpr int kProcesses = 4;
    std::vector<std::future<std::optional<test::ProgramResult>>> runs;
    for (int i = 0; i < kProcesses; ++i)
        runs.push_back(std::async(std::launch::async, convert, dir / ("gpu" + std::to_string(i)), false));
    for (int i = 0; i < kProcesses; ++i) {
        const auto r = runs[size_t(i)].get();
        ASSERT_TRUE(r) << "kqconv did not start";
        EXPECT_EQ(r->status, 0) << "process " << i << ": " << r->error;
        // Each result line names the path that ran.
        size_t onGPU = 0;
        for (size_t at = r->output.find("fps  [GPU]\n"); at != std::string::npos; at = r->output.find("fps  [GPU]\n", at + 1))
            ++onGPU;
        EXPECT_EQ(onGPU, clips.size()) << r->output;
        EXPECT_EQ(filesOf(dir / ("gpu" + std::to_string(i))), want) << "process " << i;
    }
}

} // namespace
} // namespace kq
