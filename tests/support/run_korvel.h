#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace korvel::testing {

struct KorvelRun {
    int exitCode = -1;
    bool finished = false; // false when it was still running at the timeout and was killed
    QString out;
    QString err;
};

// Runs the built executable with the arguments and the test's environment (its temporary HOME),
// plus any extra variables; waits up to timeoutMs.
KorvelRun runKorvel(const QStringList& arguments, const QProcessEnvironment& extra = {}, int timeoutMs = 60000);

QString korvelExecutable();

} // namespace korvel::testing
