#pragma once
// What every kqconv command shares: the run's context with its option readers
// (one per kind of value, each refusing what it cannot read), result and
// progress lines, the stop token signals cancel, and fatal errors.
#include "raw/JobControl.hpp"
#include "raw/OutputNaming.hpp"

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kq {
struct RawSettings;
}

namespace kqconv {

// The element after the first one equal to name; both are removed from the list.
// None when the name is absent, or when it is the last element (the list is then
// left as it is).
std::optional<std::string> option(std::string_view name, std::vector<std::string>& list);

// True when the list holds the name; every such element is removed, the others
// keep their order.
bool flag(std::string_view name, std::vector<std::string>& list);

// The whole text as a C-locale floating-point number (point as separator,
// optional sign and exponent); none when it starts with a blank or NUL or has
// anything left over. Infinities and NaN convert: the caller refuses them.
std::optional<double> decimal(std::string_view text);
// "s:t": split at ':' with empty pieces dropped; none when a piece is not a
// whole number.
std::optional<std::vector<long long>> numberList(std::string_view text);

// One result line on standard output, flushed at once so that a pipe or a log
// receives it as it is printed. A progress text standing on the terminal is
// left standing: the line starts on the next one.
void print(std::string_view line);
// A result line that takes the place of the progress text standing on the
// terminal (a success line of the clip whose progress it was).
void printOver(std::string_view line);
// A progress text, written only when standard output is a terminal: a carriage
// return and the text, without a newline, flushed at once. Any thread.
void progress(std::string_view text);

// The progress of one job, called with (done, total) from any thread: two
// spaces, what is in progress (a clip's file name, or a step of seq and flow), a
// space and done/total.
std::function<void(int64_t, int64_t)> progressPrinter(std::string label);

// The message and a newline on standard error, then exit status 1.
[[noreturn]] void fail(std::string_view message);

// One run of one command: its word, its arguments, the naming style, the stop
// token and whether anything failed. Options are read in the command's order and
// removed from rest; what is left are the positional arguments.
class Context {
public:
    Context(std::string command, std::vector<std::string> rest);

    const std::string command;
    std::vector<std::string> rest;
    kq::NameStyle names = kq::NameStyle::short_;
    // Given to every job; cancelled by SIGINT and SIGTERM.
    kq::JobControl control;

    // Readers, one per kind of value. Each answers none when the option is
    // absent, and ends the run ("kqconv <command>: <option> <value>: <reason>",
    // status 1) when its value cannot be read.
    std::optional<std::string> text(std::string_view name);
    std::optional<int> whole(std::string_view name);
    std::optional<double> decimal(std::string_view name);
    // "s:t" with at most two numbers.
    std::optional<std::vector<long long>> numbers(std::string_view name);
    // One of the raw values of an enumeration (exact letters), the choices
    // named in the refusal.
    template <class T>
    std::optional<T> word(std::string_view name, std::optional<T> (*fromRawValue)(std::string_view),
                          std::string_view choices) {
        const auto value = text(name);
        if (!value) return std::nullopt;
        const auto parsed = fromRawValue(*value);
        if (!parsed) refuse(name, *value, "esperado " + std::string(choices));
        return parsed;
    }
    // "0" (false) or "1" (true).
    std::optional<bool> zeroOrOne(std::string_view name);
    bool flag(std::string_view name);

    // After the command's last option: a word left that starts with "--" is no
    // option of this command (or one without its value) and ends the run.
    void endOfOptions();

    // Ends the run on an option value the command cannot use, naming the option
    // and the value as given.
    [[noreturn]] void refuse(std::string_view name, std::string_view reason) const;
    [[noreturn]] void refuse(std::string_view name, std::string_view value, std::string_view reason) const;

    // A clip, render or step failed: its line is printed and the exit status is 1.
    void failed(std::string_view line);
    bool anyFailed() const { return failed_; }
    // A signal stopped the run: no further clip starts.
    bool stopped() const { return control.isCancelled(); }

private:
    std::set<std::string, std::less<>> read_;                // option names looked up
    std::map<std::string, std::string, std::less<>> given_;  // option name → value as given
    std::atomic<bool> failed_ = false;
};

// The localised description of an error, as the commands print it.
std::string describe(const std::exception& error);
// The plain value form: a KQError's case name with its detail in parentheses
// and double quotes, any other error's own description.
std::string plainValue(const std::exception& error);

// Output folders are created before the first clip; a failure shows at the
// first write into one, clip by clip.
void createFolder(const std::filesystem::path& folder);
std::string fileName(const std::filesystem::path& url);
// A positional argument as a whole number that fits an int.
std::optional<int> wholeNumber(std::string_view text);

// printf-style text of a format our own code gives (never one from outside).
template <class... T>
std::string formatted(const char* format, T... values) {
    char text[512];
    std::snprintf(text, sizeof text, format, values...);
    return text;
}

// --nr "s:t" of raw and gpucheck: noise reduction on, spatial s (50 without a
// number), temporal t (0).
void readNoiseReduction(Context& c, kq::RawSettings& settings);

// The commands, by family.
void info(Context&);
void estimate(Context&);
void probe(Context&);
void stills(Context&);
void wb(Context&);
void fixrmd(Context&);
void raw(Context&);
void rewrap(Context&);
void h265(Context&);
void rawdump(Context&);
void expcheck(Context&);
void gpucheck(Context&);
void seq(Context&);
void flow(Context&);

} // namespace kqconv
