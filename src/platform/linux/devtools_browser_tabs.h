#pragma once

#include "platform/browser_tabs.h"

#include <QByteArray>

#include <chrono>

namespace korvel {

// Tabs through the HTTP side of a Chromium browser's remote-debugging endpoint, on 127.0.0.1 at
// the port its DevToolsActivePort file names (/json/list, /json/activate/<id>).
class DevToolsBrowserTabs final : public BrowserTabs {
public:
    explicit DevToolsBrowserTabs(std::chrono::milliseconds timeout = std::chrono::seconds(2)) : timeout_(timeout) {}

    Listing tabs(const QString& userDataFolder) override;
    QString activate(const QString& userDataFolder, const QString& tabId) override;

    struct Answer {
        int status = 0; // 0 when no answer came
        QByteArray body;
        QString error;
    };
    // One GET to 127.0.0.1 at the port, the only host this ever talks to, off the calling thread
    // and within the timeout as a whole: connecting, sending and every byte of the answer.
    Answer get(int port, const QByteArray& target) const;

private:
    std::chrono::milliseconds timeout_;
};

} // namespace korvel
