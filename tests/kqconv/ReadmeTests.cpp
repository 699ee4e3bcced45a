// The README is kqconv's manual: every example line of its command reference
// runs, as written, on sample clips of the names it uses.
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KQ_SANITIZED 1
#endif
#endif

namespace kq {
namespace {

// The example lines of the command reference: indented lines that start with
// "kqconv " and name no placeholder.
std::vector<std::string> referenceExamples() {
    const std::string readme = test::readFile(std::filesystem::path(KQ_SOURCE_DIR) / "README.md");
    std::istringstream lines(readme);
    std::vector<std::string> examples;
    bool inReference = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("## ")) inReference = line == "## kqconv command reference";
        if (inReference && line.starts_with("    kqconv ") && line.find('<') == std::string::npos)
            examples.push_back(line.substr(4));
    }
    return examples;
}

std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> result;
    for (std::string word; in >> word;) result.push_back(word);
    return result;
}

TEST(Readme, EveryExampleOfTheCommandReferenceRuns) {
    const auto examples = referenceExamples();
    // Every command has its example.
    std::set<std::string> shown;
    for (const std::string& line : examples) shown.insert(words(line).at(1));
    for (const char* command : {"info", "raw", "rewrap", "estimate", "h265", "probe", "stills", "wb", "fixrmd",
                                "rawdump", "expcheck", "gpucheck", "seq", "flow"})
        EXPECT_TRUE(shown.contains(command)) << command;

    test::TempDir dir;
    test::ScopedEnv device("KQ_GPU_ALLOW_CPU", "1");
    for (const auto& [name, flavor] : {std::pair{"A001.NEV", "nraw"}, std::pair{"B002.R3D", "r3dne"}}) {
        const auto made = test::runProgram({KQSAMPLE_PATH, "--seconds", "0.12", "--fps", "25", "--size", "256x64",
                                            "--flavor", flavor, (dir / name).string()});
        ASSERT_TRUE(made && made->status == 0) << name;
    }
    std::string identity = "LUT_3D_SIZE 2\n";
    for (int i = 0; i < 8; ++i)
        identity += std::to_string(i & 1) + " " + std::to_string((i >> 1) & 1) + " " + std::to_string(i >> 2) + "\n";
    test::writeFile(dir / "Look.cube", identity);

    for (const std::string& line : examples) {
        std::vector<std::string> argv = words(line);
#ifdef KQ_SANITIZED
        // A billion comparisons take minutes under the sanitizers; the plain build
        // runs this line, and the transcoder's own tests run the check here.
        if (argv[1] == "expcheck") continue;
#endif
        argv[0] = KQCONV_PATH;
        const auto r = test::runProgram(argv, dir.path());
        ASSERT_TRUE(r) << line;
        EXPECT_EQ(r->status, 0) << line << "\n" << r->output << r->error;
    }
}

} // namespace
} // namespace kq
