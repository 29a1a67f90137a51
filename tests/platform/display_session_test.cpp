// Which desktop sessions keep global keys and typing from working, as the environment tells.
#include "platform/display_session.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

// Wayland is recognised by a non-empty WAYLAND_DISPLAY or by XDG_SESSION_TYPE equal to wayland in
// any letter case; an empty socket name counts as unset, and without either the text stays empty.
TEST(DisplaySessionTest, AWaylandSessionIsNamedByEitherVariableAndX11SaysNothing)
{
    struct Case {
        const char* what;
        QStringList variables; // NAME=value
        bool limited;
    };
    const Case cases[] = {
        {"plain X11", {"DISPLAY=:0", "XDG_SESSION_TYPE=x11"}, false},
        {"nothing set", {}, false},
        {"a Wayland compositor's socket", {"DISPLAY=:0", "WAYLAND_DISPLAY=wayland-0"}, true},
        {"the session type alone", {"DISPLAY=:1", "XDG_SESSION_TYPE=wayland"}, true},
        {"the session type in capitals", {"XDG_SESSION_TYPE=Wayland"}, true},
        {"an empty socket name", {"WAYLAND_DISPLAY=", "XDG_SESSION_TYPE=x11"}, false},
    };
    for (const Case& c : cases) {
        QProcessEnvironment environment;
        for (const QString& variable : c.variables)
            environment.insert(variable.section(u'=', 0, 0), variable.section(u'=', 1));
        const QString text = DisplaySession::limitation(environment);
        EXPECT_EQ(!text.isEmpty(), c.limited) << c.what;
        if (c.limited) {
            // Every limited case must begin with the same sentence.
            EXPECT_TRUE(text.startsWith("This is a Wayland session")) << c.what;
        }
    }
}

} // namespace
} // namespace korvel
