#pragma once

#include <stdexcept>

namespace korvel::speech {

// A model that cannot be used (missing, truncated or corrupt file, unsupported configuration,
// unexpected tensor) or input that cannot be recognised. what() names the file where there is one.
class SpeechError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace korvel::speech
