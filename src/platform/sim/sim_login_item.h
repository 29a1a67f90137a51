#pragma once

#include "platform/login_item.h"

namespace korvel {

// A login item a test controls: its state, a refusal to give, and how often it was changed.
class SimLoginItem final : public LoginItem {
public:
    bool isEnabled() override { return enabled_; }
    std::optional<QString> setEnabled(bool on) override
    {
        ++changes_;
        if (refusal_)
            return refusal_;
        enabled_ = on;
        return std::nullopt;
    }

    void setState(bool enabled) { enabled_ = enabled; }
    // Every change fails with this text until cleared with nothing.
    void setRefusal(std::optional<QString> refusal) { refusal_ = std::move(refusal); }
    int changes() const { return changes_; }

private:
    bool enabled_ = false;
    std::optional<QString> refusal_;
    int changes_ = 0;
};

} // namespace korvel
