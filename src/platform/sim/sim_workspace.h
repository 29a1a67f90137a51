/*
 * Declares a workspace for tests: each kind of request is appended to its own list, read back
 * through the accessors, unless its failure reason is set.
 */
#pragma once

#include "platform/workspace.h"

#include <QStringList>
#include <QUrl>

namespace korvel {

// Records what it was asked to start; each kind of request succeeds unless a test says why not.
class SimWorkspace final : public Workspace {
public:
    // Pairs a started program with its arguments.
    struct Started {
        QString program;
        QStringList arguments;
        // Defaulted equality lets tests compare the recorded list against expected entries
        // directly.
        bool operator==(const Started&) const = default;
    };

    QStringList openedApplications() const { return applications_; }
    QList<QUrl> openedUrls() const { return urls_; }
    QList<Started> startedPrograms() const { return programs_; }

    // A non-empty reason fails every later request of that kind, and an empty string restores
    // success.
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
    // Empty by default, so every request succeeds until a fail method sets a reason.
    QString applicationError_, urlError_, programError_;
};

} // namespace korvel
