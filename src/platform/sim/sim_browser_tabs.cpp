/*
 * Records every folder asked about, even one with no tabs set. An activation is recorded only when
 * no activation error is set.
 */
#include "platform/sim/sim_browser_tabs.h"

namespace korvel {

BrowserTabs::Listing SimBrowserTabs::tabs(const QString& userDataFolder)
{
    asked_.push_back(userDataFolder);
    if (!tabs_.contains(userDataFolder))
        return {std::nullopt, "no remote-debugging port is open (start the browser with --remote-debugging-port=0)"};
    return {tabs_.value(userDataFolder), {}};
}

QString SimBrowserTabs::activate(const QString&, const QString& tabId)
{
    if (!activationError_.isEmpty())
        return activationError_;
    activated_.push_back(tabId);
    return {};
}

} // namespace korvel
