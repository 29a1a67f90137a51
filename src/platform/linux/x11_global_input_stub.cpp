// Placeholder until the X11 services land: every request is refused.
#include "platform/global_shortcut.h"
#include "platform/keyboard_layout.h"
#include "platform/raw_input_monitor.h"

namespace korvel {
namespace {
class Refused final : public GlobalShortcut {
public:
    bool grab(std::uint16_t, ModifierFlags) override { return false; }
    void release() override {}
    bool isGrabbed() const override { return false; }
    QString error() const override { return QStringLiteral("not available"); }
};
class Silent final : public RawInputMonitor {
public:
    bool start(Handler) override { return false; }
    void stop() override {}
    bool isRunning() const override { return false; }
    QString error() const override { return QStringLiteral("not available"); }
    bool secureInputActive() const override { return false; }
};
class Empty final : public KeyboardLayout {
public:
    QString characters(std::uint16_t) const override { return {}; }
};
} // namespace
std::unique_ptr<GlobalShortcut> GlobalShortcut::create() { return std::make_unique<Refused>(); }
std::unique_ptr<RawInputMonitor> RawInputMonitor::create() { return std::make_unique<Silent>(); }
KeyboardLayout& KeyboardLayout::system()
{
    static Empty layout;
    return layout;
}
} // namespace korvel
