#pragma once

#include <QString>

#include <optional>

namespace korvel {

// Whether Korvel starts when the user logs in.
class LoginItem {
public:
    virtual ~LoginItem() = default;
    virtual bool isEnabled() = 0;
    // Turns it on or off; nothing on success, otherwise why it failed (one sentence).
    virtual std::optional<QString> setEnabled(bool on) = 0;

    // The desktop's own: an XDG autostart entry.
    static LoginItem& system();
};

} // namespace korvel
