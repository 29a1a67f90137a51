#pragma once

#include <memory>
#include <optional>

struct DBusConnection;

namespace korvel {

// A private connection to the session bus for the desktop's accessibility switches: the boolean
// properties of org.a11y.Status on org.a11y.Bus. Each call waits at most half a second. The
// connection closes when the object goes.
class AccessibilityStatusBus {
public:
    // Nothing when the session bus cannot be reached.
    static std::unique_ptr<AccessibilityStatusBus> open();
    ~AccessibilityStatusBus();
    AccessibilityStatusBus(const AccessibilityStatusBus&) = delete;
    AccessibilityStatusBus& operator=(const AccessibilityStatusBus&) = delete;

    // The property's value; nothing when the call fails or the value is no boolean.
    std::optional<bool> read(const char* property);
    // Whether the bus accepted the new value.
    bool write(const char* property, bool value);

private:
    explicit AccessibilityStatusBus(DBusConnection* bus) : bus_(bus) {}

    DBusConnection* bus_;
};

} // namespace korvel
