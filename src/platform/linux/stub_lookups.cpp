// Placeholders until the desktop implementations land.
#include "platform/browser_tabs.h"
#include "platform/desktop_entries.h"
#include "platform/frontmost_application.h"
#include "platform/scroll_wheel.h"
#include "platform/workspace.h"

namespace korvel {
namespace {
// No desktop entries: the application list is always empty.
struct NoEntries final : DesktopEntries {
    QList<DesktopEntry> applications() override { return {}; }
};
struct NoWorkspace final : Workspace {
    // Every workspace action fails with the same message instead of seeming to succeed.
    Result openApplication(const QString&) override { return Result::failure("not built yet"); }
    Result openUrl(const QUrl&) override { return Result::failure("not built yet"); }
    Result startProgram(const QString&, const QStringList&) override { return Result::failure("not built yet"); }
};
struct NoWindows final : FrontmostApplication {
    // There is never a frontmost application or any window, and activation always fails.
    std::optional<Application> frontmost() override { return std::nullopt; }
    QList<Window> windows() override { return {}; }
    bool activate(quint64) override { return false; }
    QStringList runningPrograms() override { return {}; }
};
struct NoWheel final : ScrollWheel {
    // Reports that there is no wheel; scroll does nothing and returns false.
    bool isAvailable() const override { return false; }
    bool scroll(QPoint, int) override { return false; }
};
struct NoTabs final : BrowserTabs {
    // Listing gives no tabs and a message; activate returns that message as its result.
    Listing tabs(const QString&) override { return {std::nullopt, "not built yet"}; }
    QString activate(const QString&, const QString&) override { return "not built yet"; }
};
} // namespace

// Each system() returns one function-local static, made on the first call.
DesktopEntries& DesktopEntries::system() { static NoEntries e; return e; }
Workspace& Workspace::system() { static NoWorkspace w; return w; }
FrontmostApplication& FrontmostApplication::system() { static NoWindows w; return w; }
ScrollWheel& ScrollWheel::system() { static NoWheel w; return w; }
BrowserTabs& BrowserTabs::system() { static NoTabs t; return t; }

} // namespace korvel
