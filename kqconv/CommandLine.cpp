/*
 * Takes options out of a command's word list, turns their text into numbers and prints results,
 * progress and errors. A Context holds the words still unread: each typed reader goes through
 * text(), which removes the option and its value and remembers both. Once a command has read all
 * it knows, endOfOptions() treats any remaining word that starts with "--" as a mistake. Refusals
 * end in fail(), which exits the process with status 1. Lines on standard output share one lock
 * and one flag, so that results and progress from several threads do not run into each other.
 */
#include "CommandLine.hpp"

#include "container/KQError.hpp"
#include "platform/Numbers.hpp"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <locale.h>
#include <mutex>
#include <unistd.h>

namespace kqconv {

// Takes the first occurrence and the word after it, whatever that word looks like. A name at the
// very end has no value and stays in the list, as does a second occurrence, for endOfOptions() to
// report.
std::optional<std::string> option(std::string_view name, std::vector<std::string>& list) {
    const auto it = std::find(list.begin(), list.end(), name);
    if (it == list.end() || it + 1 == list.end()) return std::nullopt;
    std::string value = *(it + 1);
    list.erase(it, it + 2);
    return value;
}

// Removes every copy of the word, so giving a flag twice is the same as giving it once.
bool flag(std::string_view name, std::vector<std::string>& list) {
    const auto end = std::remove(list.begin(), list.end(), name);
    const bool found = end != list.end();
    list.erase(end, list.end());
    return found;
}

std::optional<double> decimal(std::string_view text) {
    constexpr std::string_view blanks{" \t\n\v\f\r\0", 7};
    // strtod skips leading blanks by itself, so they are refused here. The explicit length 7 is
    // what brings the zero byte into the set.
    if (text.empty() || blanks.find(text.front()) != std::string_view::npos) return std::nullopt;
    // strtod_l in the POSIX locale, whatever the process locale: the same
    // syntax as strtod without a comma ever being a separator.
    static const locale_t posix = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
    // strtod needs a terminated string, which a view does not promise.
    const std::string copy(text);
    char* end = nullptr;
    const double value = strtod_l(copy.c_str(), &end, posix);
    // The whole text must be used up: "1.5x" stops at the x and "1,5" at the comma, and both are
    // refused.
    if (end != copy.c_str() + copy.size()) return std::nullopt;
    return value;
}

// Splits at colons and skips empty pieces: "50:30" and "50::30" both give 50 and 30, and ":" gives
// an empty list. One bad piece refuses the whole text.
std::optional<std::vector<long long>> numberList(std::string_view text) {
    std::vector<long long> numbers;
    while (!text.empty()) {
        const size_t colon = text.find(':');
        const std::string_view piece = text.substr(0, colon);
        if (!piece.empty()) {
            const auto n = kq::num::parseInteger(piece);
            if (!n) return std::nullopt;
            numbers.push_back(*n);
        }
        // Without the npos case, npos + 1 would wrap to 0, nothing would be removed and the loop
        // would not end.
        text.remove_prefix(colon == std::string_view::npos ? text.size() : colon + 1);
    }
    return numbers;
}

namespace {

// Progress goes to a terminal only; a pipe or a log receives result lines alone.
bool terminal() {
    static const bool tty = isatty(STDOUT_FILENO) == 1;
    return tty;
}

// Whether a progress text stands on the terminal's current line. Lines come from
// the main thread and from jobs' workers; one lock keeps each write whole.
std::mutex outputLock;
// Read and written only with outputLock held.
bool standing = false;

// The caller holds outputLock. The flush is needed because progress text has no newline to push it
// out.
void write(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

} // namespace

// Standing progress text is kept: the line goes below it.
void print(std::string_view line) {
    std::lock_guard lock(outputLock);
    write((standing ? "\n" : "") + std::string(line) + "\n");
    standing = false;
}

// Replaces standing progress text instead: the carriage return goes back to the start of the line,
// and the new text overwrites as many characters as it holds.
void printOver(std::string_view line) {
    std::lock_guard lock(outputLock);
    write((standing ? "\r" : "") + std::string(line) + "\n");
    standing = false;
}

// Returns before setting the flag when output is not a terminal, so print() and printOver() then
// add no control characters.
void progress(std::string_view text) {
    if (!terminal()) return;
    std::lock_guard lock(outputLock);
    write("\r" + std::string(text));
    standing = true;
}

// The returned function owns its label, so it can outlive this call and be handed to a job's
// workers.
std::function<void(int64_t, int64_t)> progressPrinter(std::string label) {
    return [label = std::move(label)](int64_t done, int64_t total) {
        progress("  " + label + " " + std::to_string(done) + "/" + std::to_string(total));
    };
}

void fail(std::string_view message) {
    {
        // The lock must be released before std::exit, which does not unwind the stack: an exit
        // handler that prints would otherwise wait for it forever.
        std::lock_guard lock(outputLock);
        if (standing) write("\n");
        standing = false;
    }
    std::string text(message);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::exit(1);
}

Context::Context(std::string command, std::vector<std::string> rest)
    : command(std::move(command)), rest(std::move(rest)) {}

std::optional<std::string> Context::text(std::string_view name) {
    // Noted even when the option is absent, so that endOfOptions() can tell a known option without
    // its value from an unknown one.
    read_.emplace(name);
    auto value = option(name, rest);
    if (value) given_.insert_or_assign(std::string(name), *value);
    return value;
}

std::optional<int> Context::whole(std::string_view name) {
    const auto value = text(name);
    if (!value) return std::nullopt;
    if (const auto n = wholeNumber(*value)) return n;
    // Refused rather than cut down to the settings' integers.
    refuse(name, *value, kq::num::parseInteger(*value) ? "fora do intervalo" : "esperado um número inteiro");
}

std::optional<double> Context::decimal(std::string_view name) {
    const auto value = text(name);
    if (!value) return std::nullopt;
    const auto x = kqconv::decimal(*value);
    if (!x) refuse(name, *value, "esperado um número (com ponto decimal)");
    return x;
}

// Accepts at most two numbers; a single one, or none as in ":", passes, so callers must check the
// size.
std::optional<std::vector<long long>> Context::numbers(std::string_view name) {
    const auto value = text(name);
    if (!value) return std::nullopt;
    const auto list = numberList(*value);
    if (!list || list->size() > 2) refuse(name, *value, "esperado s:t, dois números inteiros separados por dois pontos");
    return list;
}

std::optional<bool> Context::zeroOrOne(std::string_view name) {
    const auto value = text(name);
    if (!value) return std::nullopt;
    if (*value != "0" && *value != "1") refuse(name, "esperado 0 ou 1");
    return *value == "1";
}

bool Context::flag(std::string_view name) {
    read_.emplace(name);
    return kqconv::flag(name, rest);
}

// Call it after the last option has been read, because one not yet asked for would be reported as
// unknown. Words without "--" stay in rest.
void Context::endOfOptions() {
    for (const std::string& word : rest) {
        if (!word.starts_with("--")) continue;
        if (read_.contains(word)) fail("kqconv " + command + ": " + word + ": falta o valor");
        // For "--size=3" the name is "--size"; if the command knows it, the message shows the
        // spaced form "--size 3".
        const std::string name = word.substr(0, word.find('='));
        if (name != word && read_.contains(name))
            fail("kqconv " + command + ": " + word + ": escreva o valor a seguir à opção, separado por um espaço (" +
                 name + " " + word.substr(name.size() + 1) + ")");
        fail("kqconv " + command + ": " + word + ": opção desconhecida");
    }
}

// Looks up the value that text() stored, for callers that no longer have it at hand.
void Context::refuse(std::string_view name, std::string_view reason) const {
    const auto it = given_.find(name);
    refuse(name, it == given_.end() ? "" : it->second, reason);
}

void Context::refuse(std::string_view name, std::string_view value, std::string_view reason) const {
    fail("kqconv " + command + ": " + std::string(name) + " " + std::string(value) + ": " + std::string(reason));
}

// Unlike fail(), this lets the command carry on and only records that something went wrong.
void Context::failed(std::string_view line) {
    print(line);
    failed_ = true;
}

std::string describe(const std::exception& error) {
    if (const auto* e = dynamic_cast<const kq::KQError*>(&error)) return e->errorDescription();
    return error.what();
}

// Writes a KQError as its kind with the detail in quotes, such as io("..."); a cancelled one
// carries no detail. Other exceptions give their what() text.
std::string plainValue(const std::exception& error) {
    using kq::KQError;
    const auto* e = dynamic_cast<const KQError*>(&error);
    if (!e) return error.what();
    switch (e->kind()) {
    case KQError::Kind::notFound: return "notFound(\"" + e->detail() + "\")";
    case KQError::Kind::invalid: return "invalid(\"" + e->detail() + "\")";
    case KQError::Kind::io: return "io(\"" + e->detail() + "\")";
    case KQError::Kind::unavailable: return "unavailable(\"" + e->detail() + "\")";
    case KQError::Kind::cancelled: break;
    }
    return "cancelled";
}

void createFolder(const std::filesystem::path& folder) {
    // A failure is dropped here, so it shows only when the folder is used.
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
}

std::string fileName(const std::filesystem::path& url) { return url.filename().string(); }

std::optional<int> wholeNumber(std::string_view text) {
    const auto value = kq::num::parseInteger(text);
    // Checked in the wider type before narrowing: 2147483648 parses but gives no value.
    // Context::whole() parses again to tell this case from text that is no integer.
    if (!value || *value < INT_MIN || *value > INT_MAX) return std::nullopt;
    return int(*value);
}

} // namespace kqconv
