/*
 * Launches openbox as a child process for tests, with the inherited environment except for a fresh
 * temporary home directory.
 */
#include "tests/support/window_manager.h"

#include "tests/support/desktop_session.h"
#include "tests/support/temp_home.h"

namespace korvel::testing {

bool startWindowManager(ChildProcess& process)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("HOME", makeTempDir("openbox"));
    return process.start("openbox", {"--sm-disable"}, environment);
}

} // namespace korvel::testing
