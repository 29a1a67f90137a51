// The main of every test program: each program runs in a home folder of its own, so nothing a
// test writes (settings, logs, recordings) touches the real user's files.
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

int main(int argc, char** argv)
{
    korvel::testing::useFreshHome();
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
