#pragma once

#include <QString>

#include <functional>
#include <memory>

class QLocalServer;

namespace korvel {

// One running application per home folder: the first launch listens on a local socket in a folder
// only the user can reach; a later launch asks it to show its Command Center and then leaves.
class SingleInstance {
public:
    // Claims the name. Null when another instance answered (it has been asked to show itself).
    static std::unique_ptr<SingleInstance> claim();
    // The socket's path: in the user's runtime folder ($XDG_RUNTIME_DIR, when it is a folder of
    // the user's own that nobody else may enter), else in Korvel's support folder; named for the
    // home folder's canonical path, so that one home reached under two spellings (a link) has
    // one instance, and each test's temporary home its own.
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
