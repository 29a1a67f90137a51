#pragma once

#include "platform/file_reveal.h"

#include <QStringList>

namespace korvel {

// Records what was revealed; answers as a desktop without a file manager once told to.
class SimFileReveal final : public FileReveal {
public:
    bool reveal(const QString& path) override
    {
        revealed_.append(path);
        return !failing_;
    }
    QStringList revealed() const { return revealed_; }
    void setFailing(bool failing) { failing_ = failing; }

private:
    QStringList revealed_;
    bool failing_ = false;
};

} // namespace korvel
