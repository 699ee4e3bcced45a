#pragma once
// The one error type the core throws. Its description is the localised text
// that the application shows and kqconv prints.
#include <exception>
#include <string>

namespace kq {

class KQError : public std::exception {
public:
    enum class Kind { notFound, invalid, io, unavailable, cancelled };

    static KQError notFound(std::string detail) { return {Kind::notFound, std::move(detail)}; }
    static KQError invalid(std::string detail) { return {Kind::invalid, std::move(detail)}; }
    static KQError io(std::string detail) { return {Kind::io, std::move(detail)}; }
    static KQError unavailable(std::string detail) { return {Kind::unavailable, std::move(detail)}; }
    static KQError cancelled() { return {Kind::cancelled, {}}; }

    Kind kind() const noexcept { return kind_; }
    const std::string& detail() const noexcept { return detail_; }
    bool isCancelled() const noexcept { return kind_ == Kind::cancelled; }

    // Localised in the current interface language at the time of the call.
    std::string errorDescription() const;
    // The description in the language current when the error was made.
    const char* what() const noexcept override { return what_.c_str(); }

private:
    KQError(Kind kind, std::string detail);
    Kind kind_;
    std::string detail_;
    std::string what_;
};

} // namespace kq
