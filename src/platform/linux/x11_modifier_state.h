#pragma once

#include "platform/modifier_state.h"

#include <memory>

namespace korvel {

class X11Display;

// The modifiers held on the X server's core keyboard: Ctrl reads as Control, Alt (or Meta) as
// Option, Super (or Hyper) as Command.
class X11ModifierState final : public ModifierState {
public:
    explicit X11ModifierState(std::shared_ptr<X11Display> display);
    ModifierFlags current() const override;

private:
    std::shared_ptr<X11Display> display_;
};

} // namespace korvel
