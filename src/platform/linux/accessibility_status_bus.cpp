#include "platform/linux/accessibility_status_bus.h"

#include <dbus/dbus.h>

namespace korvel {

namespace {

constexpr int callTimeoutMs = 500;

DBusMessage* statusCall(const char* method, const char* property)
{
    DBusMessage* message = dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus",
                                                        "org.freedesktop.DBus.Properties", method);
    if (!message)
        return nullptr;
    const char* interface = "org.a11y.Status";
    DBusMessageIter args;
    dbus_message_iter_init_append(message, &args);
    dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &interface);
    dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &property);
    return message;
}

DBusMessage* call(DBusConnection* bus, DBusMessage* message)
{
    if (!message)
        return nullptr;
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, message, callTimeoutMs, &error);
    dbus_message_unref(message);
    dbus_error_free(&error);
    return reply;
}

} // namespace

std::unique_ptr<AccessibilityStatusBus> AccessibilityStatusBus::open()
{
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* bus = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
    dbus_error_free(&error);
    if (!bus)
        return nullptr;
    dbus_connection_set_exit_on_disconnect(bus, FALSE);
    return std::unique_ptr<AccessibilityStatusBus>(new AccessibilityStatusBus(bus));
}

AccessibilityStatusBus::~AccessibilityStatusBus()
{
    dbus_connection_close(bus_);
    dbus_connection_unref(bus_);
}

std::optional<bool> AccessibilityStatusBus::read(const char* property)
{
    DBusMessage* reply = call(bus_, statusCall("Get", property));
    if (!reply)
        return std::nullopt;
    std::optional<bool> value;
    DBusMessageIter args, variant;
    if (dbus_message_iter_init(reply, &args) && dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_VARIANT) {
        dbus_message_iter_recurse(&args, &variant);
        if (dbus_message_iter_get_arg_type(&variant) == DBUS_TYPE_BOOLEAN) {
            dbus_bool_t on = FALSE;
            dbus_message_iter_get_basic(&variant, &on);
            value = on != FALSE;
        }
    }
    dbus_message_unref(reply);
    return value;
}

bool AccessibilityStatusBus::write(const char* property, bool value)
{
    DBusMessage* message = statusCall("Set", property);
    if (!message)
        return false;
    dbus_bool_t on = value ? TRUE : FALSE;
    DBusMessageIter args, variant;
    dbus_message_iter_init_append(message, &args);
    dbus_message_iter_open_container(&args, DBUS_TYPE_VARIANT, DBUS_TYPE_BOOLEAN_AS_STRING, &variant);
    dbus_message_iter_append_basic(&variant, DBUS_TYPE_BOOLEAN, &on);
    dbus_message_iter_close_container(&args, &variant);
    DBusMessage* reply = call(bus_, message);
    if (reply)
        dbus_message_unref(reply);
    return reply != nullptr;
}

} // namespace korvel
