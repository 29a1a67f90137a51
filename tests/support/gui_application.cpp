#include "tests/support/gui_application.h"

#include <QApplication>

#include <cstdlib>

namespace korvel::testing {

void ensureGuiApplication()
{
    if (QCoreApplication::instance()) {
        if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
            std::abort(); // a plain core application came first: windows cannot be made here
        return;
    }
    static int argc = 1;
    static char name[] = "korvel-test";
    static char* argv[] = {name, nullptr};
    static QApplication* application = new QApplication(argc, argv); // lives until the process ends
    (void)application;
}

} // namespace korvel::testing
