/*
 * Builds texts as small trees and turns them into strings only in render(). Keys and joined texts
 * both keep their children in parts_, and render() walks these recursively, looking a key up anew
 * on each call. operator+ keeps a joined text flat and at least two pieces long, which lets
 * startsWith() and dropMark() look at the first piece alone.
 */
#include "Text.hpp"

#include "loc/L10n.hpp"
#include "raw/Estimator.hpp"

namespace kq {

Text Text::key(std::string key, std::initializer_list<Text> args) {
    Text text;
    text.kind_ = Kind::key;
    text.text_ = std::move(key);
    text.parts_.assign(args.begin(), args.end());
    return text;
}

Text Text::bytes(uint64_t count) {
    Text text;
    text.kind_ = Kind::bytes;
    text.integer_ = static_cast<long long>(count);
    return text;
}

// Flat: a joined text holds no joined piece, and no two given pieces side by side.
Text operator+(Text first, const Text& second) {
    if (second.empty()) return first;
    if (first.empty()) return second;
    std::vector<Text> pieces;
    if (first.kind_ == Text::Kind::joined) pieces = std::move(first.parts_);
    else pieces.push_back(std::move(first));
    const std::vector<Text> next = second.kind_ == Text::Kind::joined ? second.parts_ : std::vector<Text>{second};
    for (const Text& piece : next) {
        // Only the seam can bring two given pieces together: "a" + ("b" + key) yields the pieces
        // "ab" and key.
        if (piece.kind_ == Text::Kind::given && pieces.back().kind_ == Text::Kind::given) pieces.back().text_ += piece.text_;
        else pieces.push_back(piece);
    }
    if (pieces.size() == 1) return std::move(pieces.front());
    Text joined;
    joined.kind_ = Text::Kind::joined;
    joined.parts_ = std::move(pieces);
    return joined;
}

std::string Text::render() const {
    switch (kind_) {
    case Kind::given: return text_;
    case Kind::integer: return std::to_string(integer_);
    case Kind::real: return formatText("%g", std::initializer_list<FormatArg>{real_});
    case Kind::bytes: return Estimator::format(static_cast<uint64_t>(integer_));
    case Kind::key: {
        if (parts_.empty()) return L(text_);
        std::vector<FormatArg> args;
        for (const Text& arg : parts_) {
            // Numbers go in as numbers, for the key's text to format; any other argument is
            // rendered first, in the same language.
            if (arg.kind_ == Kind::integer) args.emplace_back(arg.integer_);
            else if (arg.kind_ == Kind::real) args.emplace_back(arg.real_);
            else args.emplace_back(arg.render());
        }
        return formatText(L(text_), args);
    }
    case Kind::joined: {
        std::string out;
        for (const Text& piece : parts_) out += piece.render();
        return out;
    }
    }
    return text_;
}

bool Text::empty() const { return kind_ == Kind::given && text_.empty(); }

bool Text::startsWith(std::string_view mark) const {
    const Text& lead = kind_ == Kind::joined ? parts_.front() : *this;
    return lead.kind_ == Kind::given && lead.text_.starts_with(mark);
}

void Text::dropMark(std::string_view mark) {
    if (!startsWith(mark)) return;
    Text& lead = kind_ == Kind::joined ? parts_.front() : *this;
    lead.text_.erase(0, mark.size());
    // A lone given text may end up empty, but a joined one must lose the emptied piece.
    if (kind_ != Kind::joined || !lead.text_.empty()) return;
    parts_.erase(parts_.begin());
    // One remaining piece is no join, so it becomes the whole text. It is moved into a temporary
    // first because it lives inside the parts_ being replaced.
    if (parts_.size() == 1) *this = Text(std::move(parts_.front()));
}

} // namespace kq
