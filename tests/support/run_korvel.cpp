/*
 * Starts the korvel executable with the system environment plus the extra variables, which win
 * over variables of the same name. It waits for the process and collects its exit code and both
 * outputs as UTF-8.
 */
#include "tests/support/run_korvel.h"

#include "tests/support/temp_home.h"

#include <QProcess>

namespace korvel::testing {

QString korvelExecutable() { return binaryPath("korvel"); }

KorvelRun runKorvel(const QStringList& arguments, const QProcessEnvironment& extra, int timeoutMs)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString& key : extra.keys())
        env.insert(key, extra.value(key));
    process.setProcessEnvironment(env);
    process.start(korvelExecutable(), arguments);
    KorvelRun run;
    // A run that never started comes back with exitCode -1, finished false and empty output.
    if (!process.waitForStarted(10000))
        return run;
    run.finished = process.waitForFinished(timeoutMs);
    if (!run.finished) {
        process.kill();
        process.waitForFinished(5000);
    }
    run.exitCode = process.exitCode();
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

} // namespace korvel::testing
