#pragma once

#include <QString>

namespace korvel {

// One recognised word, with seconds from the first sample of the transcribed array.
struct TimedWord {
    QString word;
    double startTime = 0;
    double endTime = 0;

    bool operator==(const TimedWord&) const = default;
};

} // namespace korvel
