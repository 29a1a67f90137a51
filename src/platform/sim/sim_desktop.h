#pragma once

#include "platform/browser_tabs.h"
#include "platform/desktop_entries.h"
#include "platform/frontmost_application.h"
#include "platform/scroll_wheel.h"
#include "platform/workspace.h"

#include <QMap>
#include <QStringList>
#include <QUrl>

namespace korvel {

// Installed applications that a test lists.
class SimDesktopEntries final : public DesktopEntries {
public:
    void set(QList<DesktopEntry> entries) { entries_ = std::move(entries); }
    QList<DesktopEntry> applications() override { ++reads_; return entries_; }
    int reads() const { return reads_; }

private:
    QList<DesktopEntry> entries_;
    int reads_ = 0;
};

// Records what it was asked to start; each kind of request succeeds unless a test says why not.
class SimWorkspace final : public Workspace {
public:
    struct Started {
        QString program;
        QStringList arguments;
        bool operator==(const Started&) const = default;
    };

    QStringList openedApplications() const { return applications_; }
    QList<QUrl> openedUrls() const { return urls_; }
    QList<Started> startedPrograms() const { return programs_; }

    void failApplications(QString why) { applicationError_ = std::move(why); }
    void failUrls(QString why) { urlError_ = std::move(why); }
    void failPrograms(QString why) { programError_ = std::move(why); }

    Result openApplication(const QString& desktopFile) override;
    Result openUrl(const QUrl& url) override;
    Result startProgram(const QString& program, const QStringList& arguments) override;

private:
    QStringList applications_;
    QList<QUrl> urls_;
    QList<Started> programs_;
    QString applicationError_, urlError_, programError_;
};

// A window manager's view of a desktop: windows in client-list order, one of them active.
class SimWindows final : public FrontmostApplication {
public:
    // Adds a window; the last one added becomes active when `active` is set.
    void add(const Window& window, bool active = false);
    void setActive(quint64 window) { active_ = window; }
    quint64 active() const { return active_; }
    void setRunningPrograms(QStringList programs) { programs_ = std::move(programs); }
    // The name and identifier frontmost() reports for windows of this WM_CLASS instance.
    void describe(const QString& wmInstance, const QString& identifier, const QString& name);
    // Makes activate() fail, as without a window manager.
    void setManaged(bool managed) { managed_ = managed; }
    QList<quint64> activations() const { return activations_; }

    std::optional<Application> frontmost() override;
    QList<Window> windows() override { return windows_; }
    bool activate(quint64 window) override;
    QStringList runningPrograms() override { return programs_; }

private:
    QList<Window> windows_;
    quint64 active_ = 0;
    QStringList programs_;
    QMap<QString, QPair<QString, QString>> descriptions_;
    bool managed_ = true;
    QList<quint64> activations_;
};

// Records wheel clicks.
class SimScrollWheel final : public ScrollWheel {
public:
    struct Scroll {
        QPoint at;
        int clicks = 0;
        bool operator==(const Scroll&) const = default;
    };
    void setAvailable(bool available) { available_ = available; }
    QList<Scroll> scrolls() const { return scrolls_; }

    bool isAvailable() const override { return available_; }
    bool scroll(QPoint at, int clicks) override;

private:
    bool available_ = true;
    QList<Scroll> scrolls_;
};

// Tabs of browsers by their user-data folder; a folder without tabs set cannot be read.
class SimBrowserTabs final : public BrowserTabs {
public:
    void set(const QString& folder, QList<Tab> tabs) { tabs_[folder] = std::move(tabs); }
    void failActivation(QString why) { activationError_ = std::move(why); }
    QStringList activated() const { return activated_; }
    QStringList folders() const { return asked_; }

    Listing tabs(const QString& userDataFolder) override;
    QString activate(const QString& userDataFolder, const QString& tabId) override;

private:
    QMap<QString, QList<Tab>> tabs_;
    QString activationError_;
    QStringList activated_;
    QStringList asked_;
};

} // namespace korvel
