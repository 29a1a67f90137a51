#pragma once

#include "platform/browser_tabs.h"

#include <QMap>
#include <QStringList>

namespace korvel {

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
