#pragma once

#include <stdexcept>

namespace korvel {

// Errors of the speech-model wrapper itself; the recognizer's own errors pass through unchanged.
class TranscriberError : public std::runtime_error {
public:
    enum class Kind { notLoaded };

    explicit TranscriberError(Kind kind) : std::runtime_error(description(kind)), kind_(kind) {}
    static TranscriberError notLoaded() { return TranscriberError(Kind::notLoaded); }

    Kind kind() const { return kind_; }
    bool operator==(const TranscriberError& other) const { return kind_ == other.kind_; }

    static const char* description(Kind) { return "The speech model is not loaded yet."; }

private:
    Kind kind_;
};

} // namespace korvel
