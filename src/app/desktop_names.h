#pragma once

#include <QHash>
#include <QString>

#include <optional>

namespace korvel {

// The desktop's own names: the identifier the controller logs is a desktop-file id, or the
// lower-cased window class of an application without one. The desktop's folders are read once,
// at the first identifier, however many identifiers are looked up.
class DesktopNames {
public:
    // The display name of the application with this identifier; nothing when none is installed.
    std::optional<QString> operator()(const QString& identifier);

private:
    struct Found {
        int order = 0;
        std::optional<QString> name;
    };
    bool read_ = false;
    int order_ = 0;
    QHash<QString, Found> byId_;
    QHash<QString, Found> byClass_;
};

} // namespace korvel
