#pragma once

#include "platform/keyboard_layout.h"

#include <map>

namespace korvel {

// A layout given as a table of what each key types; keys not in it type nothing.
class SimKeyboardLayout final : public KeyboardLayout {
public:
    SimKeyboardLayout() = default;
    explicit SimKeyboardLayout(std::map<std::uint16_t, QString> keys) : keys_(std::move(keys)) {}

    QString characters(std::uint16_t keyCode) const override
    {
        auto it = keys_.find(keyCode);
        return it == keys_.end() ? QString() : it->second;
    }

private:
    std::map<std::uint16_t, QString> keys_;
};

} // namespace korvel
