#pragma once

#include "platform/file_reveal.h"

#include <QStringList>

namespace korvel {

// Records what was revealed.
class SimFileReveal final : public FileReveal {
public:
    bool reveal(const QString& path) override
    {
        revealed_.append(path);
        return true;
    }
    QStringList revealed() const { return revealed_; }

private:
    QStringList revealed_;
};

} // namespace korvel
