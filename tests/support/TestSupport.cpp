/*
 * Gives tests scoped folders and environment variables, a polling wait, whole-file access and two
 * ways to run a child process: a fork that calls a function, and a fork that executes a program
 * and collects its output through pipes. The restart of a test in a new process combines a scoped
 * marker variable with such a program run, and the second process knows itself by the marker.
 */
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <cstdlib>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

namespace kq::test {
namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kqtest-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so the pattern has to be writable and
    // path_ is taken from it afterwards.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload does not throw when a file cannot be removed, as an exception
    // leaving a destructor would end the process.
    fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // Copied before setenv, which may overwrite what getenv points to. previous_ stays none for a
    // variable that was not set, so the destructor unsets it again rather than leaving it empty.
    if (const char* old = std::getenv(name_.c_str())) previous_ = old;
    if (value) setenv(name_.c_str(), value->c_str(), 1);
    else unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (previous_) setenv(name_.c_str(), previous_->c_str(), 1);
    else unsetenv(name_.c_str());
}

bool waitFor(const std::function<bool()>& done, const std::function<void()>& between,
             std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        if (between) between();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

int runInChild(const std::function<void()>& body) {
    // Text still buffered here would be copied into the child and printed twice.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        int status = 0;
        try {
            body();
            status = ::testing::Test::HasFailure() ? 1 : 0;
        } catch (...) {
            status = 1;
        }
        fflush(nullptr);
        // _exit skips the exit handlers and static destructors inherited from the test process,
        // and stdio's own flush with them, hence the flush just before.
        _exit(status);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

bool freshProcess() {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(test->test_suite_name()) + "." + test->name();
    const char* marker = std::getenv("KQTEST_FRESH");
    if (marker && name == marker) return true;
    // Lives until this function returns, so the new process inherits the marker and takes the
    // early return above, while later tests here do not see it.
    ScopedEnv fresh("KQTEST_FRESH", name);
    const auto run = runProgram({"/proc/self/exe", "--gtest_filter=" + name});
    EXPECT_TRUE(run && run->status == 0)
        << name << " in a new process:\n" << (run ? run->output + run->error : "did not start");
    return false;
}

std::optional<ProgramResult> runProgram(const std::vector<std::string>& argv,
                                        const std::filesystem::path& workingFolder) {
    // Close-on-exec: a program started from another thread at the same time must not
    // hold these pipes open.
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]), close(out[1]);
        return std::nullopt;
    }
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
        return std::nullopt;
    }
    if (pid == 0) {
        // The copies made by dup2 do not carry close-on-exec, so the program keeps 1 and 2 while
        // the pipe's own descriptors close.
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
        if (!workingFolder.empty() && chdir(workingFolder.c_str()) != 0) _exit(127);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    // While the parent held a write end, read would not report end of file and the loop below
    // would not finish.
    close(out[1]);
    close(err[1]);
    ProgramResult result;
    // Both pipes are drained together so that a child filling one never blocks.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.output, &result.error};
    char buffer[65536];
    for (int open = 2; open > 0;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                close(fds[i].fd);
                // poll skips negative descriptors, so the other pipe can go on alone.
                fds[i].fd = -1;
                --open;
            } else {
                sinks[i]->append(buffer, size_t(n));
            }
        }
    }
    for (const pollfd& p : fds)
        if (p.fd >= 0) close(p.fd);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return std::nullopt;
    // 127 is what the child exits with when chdir or execvp fails; a program that itself exits
    // with 127 is therefore also reported as none. Death by signal 9 gives 137.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) return std::nullopt;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

} // namespace kq::test
