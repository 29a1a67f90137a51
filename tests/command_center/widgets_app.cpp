#include "tests/command_center/center_fixture.h"

#include <gtest/gtest.h>

namespace korvel::testing {

namespace {

QApplication* app = nullptr;

class WidgetsEnvironment : public ::testing::Environment {
public:
    void TearDown() override
    {
        delete app;
        app = nullptr;
    }
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new WidgetsEnvironment);

} // namespace

QApplication& widgetsApp()
{
    static int argc = 1;
    static char name[] = "korvel-tests";
    static char* argv[] = {name, nullptr};
    if (!app)
        app = new QApplication(argc, argv);
    return *app;
}

} // namespace korvel::testing
