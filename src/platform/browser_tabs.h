#pragma once

#include <QList>
#include <QString>

#include <optional>

namespace korvel {

// The tabs of a Chromium-family browser, through the remote-debugging endpoint it announces in
// its profile folder (DevToolsActivePort) when it was started with one.
class BrowserTabs {
public:
    struct Tab {
        QString id;
        QString title;
        QString url;
        bool operator==(const Tab&) const = default;
    };
    struct Listing {
        std::optional<QList<Tab>> tabs; // the page tabs; none when they could not be read
        QString error;                  // why not
    };

    virtual ~BrowserTabs() = default;

    // The tabs of the browser whose user-data folder this is.
    virtual Listing tabs(const QString& userDataFolder) = 0;
    // Brings the tab to the front; an empty text on success, else why it failed.
    virtual QString activate(const QString& userDataFolder, const QString& tabId) = 0;

    // The desktop's own.
    static BrowserTabs& system();
};

} // namespace korvel
