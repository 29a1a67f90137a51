#pragma once

#include "tests/support/desktop_session.h"

#include <QString>

#include <chrono>
#include <memory>
#include <optional>

namespace korvel {
class X11Display;
}

namespace korvel::testing {

// Debian's KWrite (Qt 5 and KDE Frameworks, with a real menu bar) editing one file of its own,
// its window active under the running window manager. Keys go in through XTest, as a user's do;
// what the document holds is read from the file after a save (Ctrl+S), which is how the editor
// tells it without any accessibility setting.
class KWriteDocument {
public:
    KWriteDocument();
    ~KWriteDocument();

    // Starts the editor on a file in `folder` holding `text`, with the caret at its end, and waits
    // until typed keys reach it. With `keepSpaces` a save keeps the spaces at the end of a line.
    bool start(const QString& folder, const QString& text = {}, bool keepSpaces = false);
    // Ctrl+S (again each second), then the file's text once it equals `expected` (or whatever it
    // holds at the timeout).
    QString save(const QString& expected, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    QString file() const { return path_; }
    // The window's X id, for tests that look at it.
    QString window() const { return window_; }
    bool running() const { return process_.running(); }
    // A menu of the editor is showing (a popup window beside the main one).
    bool menuOpen() const;

    void key(unsigned long keysym, bool down);
    void tap(unsigned long keysym);
    void type(const QString& latin);

private:
    QString read() const;

    ChildProcess process_;
    std::shared_ptr<X11Display> keyboard_;
    QString path_;
    QString window_;
};

// The window that has the focus now, as the window manager says (xdotool); empty when none.
QString activeWindow();

} // namespace korvel::testing
