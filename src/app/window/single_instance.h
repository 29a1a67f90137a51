#pragma once

#include <QString>

#include <functional>
#include <memory>

class QLocalServer;

namespace korvel {

// One running application per user: the first launch listens on a local socket named for the
// user; a later launch asks it to show its Command Center and then leaves.
class SingleInstance {
public:
    // Claims the name. Null when another instance answered (it has been asked to show itself).
    static std::unique_ptr<SingleInstance> claim();
    // The socket name: the user's id and home folder, so that each account (and each test's
    // temporary home) has its own.
    static QString serverName();

    ~SingleInstance();
    // Called on the main thread whenever a later launch asks to be shown.
    void onShowRequest(std::function<void()> handler) { handler_ = std::move(handler); }

private:
    SingleInstance();
    std::unique_ptr<QLocalServer> server_;
    std::function<void()> handler_;
};

} // namespace korvel
