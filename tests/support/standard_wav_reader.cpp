/*
 * Asks python3's wave module how many seconds it reads from each WAV file, using one interpreter
 * run for the whole list. The script prints one line per path: a number, or "-" when the file is
 * rejected. Those lines are matched to the paths in order.
 */
#include "tests/support/standard_wav_reader.h"

#include <QProcess>

namespace korvel::testing {

// The single-path form runs the list form with one path and takes its only entry.
std::optional<double> standardReaderSeconds(const QString& path) { return standardReaderSeconds(QStringList{path}).front(); }

std::vector<std::optional<double>> standardReaderSeconds(const QStringList& paths)
{
    // The frames it actually hands out, not only what the header claims; "-" for a rejected file.
    static const char* script = "import sys, wave\n"
                                "for path in sys.argv[1:]:\n"
                                "    try:\n"
                                "        w = wave.open(path, 'rb')\n"
                                "        data = w.readframes(w.getnframes())\n"
                                "        print(len(data) / (w.getsampwidth() * w.getnchannels()) / w.getframerate())\n"
                                "    except Exception:\n"
                                "        print('-')\n";
    // Every entry starts empty, so a failed or timed-out interpreter leaves every file counted as
    // rejected.
    std::vector<std::optional<double>> seconds(std::size_t(paths.size()));
    QProcess python;
    python.start("python3", QStringList{"-c", script} + paths);
    if (!python.waitForFinished(60000) || python.exitStatus() != QProcess::NormalExit || python.exitCode() != 0)
        return seconds;
    const QList<QByteArray> lines = python.readAllStandardOutput().trimmed().split('\n');
    // A line that is not a number, such as "-", leaves its entry empty. The min guards against
    // getting fewer lines than paths. Example: paths a and b with output "1.5\n-" give {1.5,
    // nothing}.
    for (qsizetype i = 0; i < std::min(lines.size(), paths.size()); ++i) {
        bool ok = false;
        const double value = lines[i].trimmed().toDouble(&ok);
        if (ok)
            seconds[std::size_t(i)] = value;
    }
    return seconds;
}

} // namespace korvel::testing
