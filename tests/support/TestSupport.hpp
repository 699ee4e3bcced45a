#pragma once
// Small helpers shared by the tests.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kq::test {

// A fresh folder under the system's temporary folder, removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Sets (or with none, unsets) an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

// Runs the function in a forked child; returns its exit status (128 + signal when
// killed). For process-wide state decided once per process. A child that throws
// or fails an EXPECT exits with 1.
int runInChild(const std::function<void()>& body);

// For a test that needs a process where nothing ran before it (state decided once
// per process, or a fork before any OpenCL device starts): true in such a process;
// otherwise runs the test again in a new process of this test binary, reports that
// run's result, and returns false (the caller returns).
bool freshProcess();

// Runs a program (a path, or a name found on PATH) with the arguments (no shell),
// in the given working folder (the test's own when empty); returns its exit
// status, standard output and standard error, or none when it could not be started.
struct ProgramResult {
    int status = 0;
    std::string output;
    std::string error;
};
std::optional<ProgramResult> runProgram(const std::vector<std::string>& argv,
                                        const std::filesystem::path& workingFolder = {});

// How long a wait for a condition may take before the test calls it a hang. It
// only bounds a hang: no test relies on work finishing within any time. Under
// the sanitizers on a machine loaded many times over, one benchmark or batch
// has taken five minutes, so the bound lies well beyond that.
inline constexpr std::chrono::minutes hangDeadline{15};

// Polls done() until it holds (between polls, runs between(), e.g. an event
// loop); false when it still does not hold after the deadline.
bool waitFor(const std::function<bool()>& done, const std::function<void()>& between = {},
             std::chrono::milliseconds deadline = hangDeadline);

std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& bytes);

} // namespace kq::test
