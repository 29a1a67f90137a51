#pragma once

#include <QStringList>

namespace korvel::testing {

// The debug log's messages written after a point in time, without their time stamps.
class LogLines {
public:
    LogLines(); // starts at the log's current end
    void restart();
    QStringList messages() const;

private:
    qint64 start_ = 0;
};

} // namespace korvel::testing
