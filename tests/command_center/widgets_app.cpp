#include "tests/command_center/center_fixture.h"
#include "tests/support/gui_application.h"

#include <gtest/gtest.h>

namespace korvel::testing {

namespace {

// Text drawing loads fonts through fontconfig, whose caches are released only when the application
// goes; the leak checker would report them otherwise.
class WidgetsEnvironment : public ::testing::Environment {
public:
    void TearDown() override { delete QCoreApplication::instance(); }
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new WidgetsEnvironment);

} // namespace

QApplication& widgetsApp()
{
    ensureGuiApplication();
    return *qobject_cast<QApplication*>(QCoreApplication::instance());
}

} // namespace korvel::testing
