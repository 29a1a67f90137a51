#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

namespace korvel {

// Starting other programs for the user: applications from their desktop entries, URLs in their
// default handler, and plain programs. Every call passes its arguments as a list, never through
// a shell, and returns at once without waiting for the program to finish.
class Workspace {
public:
    struct Result {
        bool ok = false;
        QString error; // why it failed, when it did
        explicit operator bool() const { return ok; }
        static Result success() { return {true, {}}; }
        static Result failure(QString why) { return {false, std::move(why)}; }
    };

    virtual ~Workspace() = default;

    // Starts the application that a .desktop file describes, with no files.
    virtual Result openApplication(const QString& desktopFile) = 0;
    // Opens an http or https URL with the desktop's default handler for its scheme.
    virtual Result openUrl(const QUrl& url) = 0;
    // Starts a program found on PATH (or at an absolute path) with these arguments; the child is
    // reaped without the caller waiting for it.
    virtual Result startProgram(const QString& program, const QStringList& arguments) = 0;

    // The desktop's own.
    static Workspace& system();
};

} // namespace korvel
