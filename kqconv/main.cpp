// kqconv: N-RAW and R3D NE clips from a terminal. One command per run, clip
// after clip; results on standard output, fatal errors on standard error. The
// README's command reference is the manual: every command with its options,
// values and defaults, the environment and the exit status.
//
// Exit status, decided here for every command: 0 when the command ran and
// nothing failed; 1 after a fatal error (usage, an option or value the command
// cannot use) or when any clip, render or step failed (every clip still runs).
// SIGINT and SIGTERM stop the running job through its stop token (its partial
// output removed), then end the process by the same signal.
#include "CommandLine.hpp"

#include "codec/TicoGPU.hpp"
#include "loc/AppInfo.hpp"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <pthread.h>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using namespace kq;
using namespace kqconv;

namespace {

struct Command {
    std::string_view word;
    void (*run)(Context&);
    bool stoppable;  // runs jobs that a signal stops through the stop token
};

// In the order the command word is compared with.
constexpr Command commands[] = {
    {"stills", stills, false},     {"probe", probe, false},     {"wb", wb, false},
    {"fixrmd", fixrmd, false},     {"rawdump", rawdump, false}, {"info", info, false},
    {"rewrap", rewrap, true},      {"expcheck", expcheck, false}, {"gpucheck", gpucheck, false},
    {"raw", raw, true},            {"estimate", estimate, false}, {"seq", seq, true},
    {"flow", flow, true},          {"h265", h265, true},
};

// SIGINT and SIGTERM, blocked in every thread and taken by one waiter that
// cancels the stop token. A second signal ends the process at once.
class SignalStop {
public:
    void start(JobControl& control) {
        control_ = &control;
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        // Before any job starts a thread, so that every thread inherits the mask.
        pthread_sigmask(SIG_BLOCK, &set_, nullptr);
        std::thread([this] {
            int signal = 0;
            if (sigwait(&set_, &signal) != 0) return;
            received_ = signal;
            {
                std::lock_guard lock(mutex_);
                if (control_) control_->cancel();
            }
            std::signal(SIGINT, SIG_DFL);
            std::signal(SIGTERM, SIG_DFL);
            pthread_sigmask(SIG_UNBLOCK, &set_, nullptr);
            for (;;) pause();
        }).detach();
    }

    // After the command: ends the process by the signal that stopped it.
    void endIfSignalled() {
        {
            std::lock_guard lock(mutex_);
            control_ = nullptr;
        }
        const int signal = received_;
        if (!signal) return;
        std::fflush(stdout);
        std::signal(signal, SIG_DFL);
        pthread_sigmask(SIG_UNBLOCK, &set_, nullptr);
        std::raise(signal);
    }

private:
    sigset_t set_;
    std::atomic<int> received_ = 0;
    std::mutex mutex_;
    JobControl* control_ = nullptr;  // while the command runs
};

// Static storage: the waiter thread outlives run().
SignalStop signals;

int run(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        print("uso: kqconv info|rewrap|estimate|h265 … (ver cabeçalho de main)");
        return 0;
    }
    const Command* command = nullptr;
    for (const Command& c : commands)
        if (c.word == args[0]) {
            command = &c;
            break;
        }
    if (!command) fail("comando desconhecido: " + args[0]);

    Context context(args[0], std::vector<std::string>(args.begin() + 1, args.end()));
    if (const auto style = context.word("--names", NameStyle::fromRawValue, "described, short ou original"))
        context.names = *style;
    if (context.flag("--cpu")) TicoGPU::setEnabled(false);
    if (std::getenv("KQ_PROFILE")) TicoGPU::enableCPUProfile();
    if (const char* mode = std::getenv("KQ_RC")) {
        const std::string_view rc = mode;
        if (rc == "exact") TicoGPU::setRateSearch(false, false);
        else if (rc == "check") TicoGPU::setRateSearch(true, true);
    }

    if (command->stoppable) signals.start(context.control);
    command->run(context);
    signals.endIfSignalled();
    return context.anyFailed() ? 1 : 0;
}

} // namespace

int main(int argc, char** argv) {
    // Before anything reads the defaults: the tool has its own defaults file and
    // decides developer mode from it.
    AppInfo::setDeliverable(AppInfo::Deliverable::tool);
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        fail(describe(e));
    }
}
