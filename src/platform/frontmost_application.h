#pragma once

#include <QList>
#include <QRect>
#include <QString>
#include <QStringList>

#include <optional>

namespace korvel {

// The top-level windows of the desktop and the application in front, as the window manager
// publishes them (EWMH), with the user's running programs from /proc.
class FrontmostApplication {
public:
    // A managed top-level window.
    struct Window {
        quint64 id = 0;
        qint64 pid = 0;      // the owning process, 0 when the window does not say
        QString wmInstance;  // WM_CLASS's instance part ("google-chrome")
        QString wmClass;     // WM_CLASS's class part ("Google-chrome")
        QString title;
        QRect frame;         // on the screen, in pixels
        bool operator==(const Window&) const = default;
    };

    // The application that owns the active window.
    struct Application {
        QString identifier; // its desktop-file id when one matches, else its lower-cased WM_CLASS
        QString name;       // its display name: the desktop entry's Name, else WM_CLASS, else the program's
        qint64 pid = 0;
        Window window;      // the active window
        bool operator==(const Application&) const = default;
    };

    virtual ~FrontmostApplication() = default;

    // The application whose window is active; none without a window manager that says.
    virtual std::optional<Application> frontmost() = 0;
    // The managed windows in the window manager's client-list order (the order they were mapped).
    virtual QList<Window> windows() = 0;
    // Asks the window manager to raise and focus a window; false when it cannot be asked.
    virtual bool activate(quint64 window) = 0;
    // The file names (no folder) of the user's programs that are running now, one per process.
    virtual QStringList runningPrograms() = 0;
    // The arguments (program first) of every running process of the user whose program has this
    // file name.
    virtual QList<QStringList> commandLines(const QString& program) { (void)program; return {}; }
    // The file name of the program a process runs; empty when it cannot be read.
    virtual QString program(qint64 pid) { (void)pid; return {}; }

    // The desktop's own.
    static FrontmostApplication& system();
};

} // namespace korvel
