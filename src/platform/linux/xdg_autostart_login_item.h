#pragma once

#include "platform/login_item.h"

namespace korvel {

// The autostart entry $XDG_CONFIG_HOME/autostart/korvel.desktop (~/.config when unset), which the
// desktop's session manager starts at login. Written atomically, removed to switch off.
class XdgAutostartLoginItem final : public LoginItem {
public:
    // `executable` is what the entry starts; empty means this program.
    explicit XdgAutostartLoginItem(QString executable = {});

    bool isEnabled() override;
    std::optional<QString> setEnabled(bool on) override;

    // Where the entry lives, read from the environment at each call.
    static QString entryPath();
    // The entry's text, or nothing when the path cannot be written as one argument.
    static std::optional<QString> entryText(const QString& executable);

private:
    QString executable_;
};

} // namespace korvel
