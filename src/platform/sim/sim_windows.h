#pragma once

#include "platform/frontmost_application.h"

#include <QMap>
#include <QPair>
#include <QStringList>

namespace korvel {

// A window manager's view of a desktop: windows in client-list order, one of them active.
class SimWindows final : public FrontmostApplication {
public:
    // Adds a window; the last one added becomes active when `active` is set.
    void add(const Window& window, bool active = false);
    void setActive(quint64 window) { active_ = window; }
    // Retitles a window, as a browser does when another tab comes to the front.
    void setTitle(quint64 window, const QString& title);
    quint64 active() const { return active_; }
    void setRunningPrograms(QStringList programs) { programs_ = std::move(programs); }
    // Adds a running process: its program's file name and its arguments (program first).
    void addProcess(const QString& program, const QStringList& arguments);
    // The program a window's process runs, as program(pid) reports it.
    void setProgram(qint64 pid, const QString& program) { programsByPid_[pid] = program; }
    // The name and identifier frontmost() reports for windows of this WM_CLASS instance.
    void describe(const QString& wmInstance, const QString& identifier, const QString& name);
    // Makes activate() fail, as without a window manager.
    void setManaged(bool managed) { managed_ = managed; }
    QList<quint64> activations() const { return activations_; }

    std::optional<Application> frontmost() override;
    QList<Window> windows() override { return windows_; }
    bool activate(quint64 window) override;
    QStringList runningPrograms() override { return programs_; }
    QList<QStringList> commandLines(const QString& program) override { return commandLines_.value(program); }
    QString program(qint64 pid) override { return programsByPid_.value(pid); }

private:
    QList<Window> windows_;
    quint64 active_ = 0;
    QStringList programs_;
    QMap<QString, QList<QStringList>> commandLines_;
    QMap<qint64, QString> programsByPid_;
    QMap<QString, QPair<QString, QString>> descriptions_;
    bool managed_ = true;
    QList<quint64> activations_;
};

} // namespace korvel
