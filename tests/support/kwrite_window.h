#pragma once

#include "tests/support/desktop_session.h"

#include <QString>

#include <chrono>
#include <optional>

namespace korvel::testing {

// Debian's KWrite (Qt 5 and KDE Frameworks 5) editing an empty file, with the keyboard focus in its
// document: an editor users have. It publishes no text over the accessibility bus, so its text is
// read from the file once the test has saved it (Ctrl+S). Its settings go to the test's folder.
class KWriteWindow {
public:
    static bool installed();
    bool start(const QString& folder);
    // The saved file's text (without the line feed the editor adds at its end; it also drops spaces
    // at the end of a line) once it is `text`,
    // or the last text read when the timeout passes.
    std::optional<QString> waitForSaved(const QString& text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    qint64 processId() const { return process_.process() ? process_.process()->processId() : 0; }
    QByteArray standardError() { return process_.standardError(); }

private:
    ChildProcess process_;
    QString file_;
};

} // namespace korvel::testing
