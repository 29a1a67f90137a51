/*
 * Starts KWrite on an empty file with its home and XDG folders under the test folder, waits until
 * xdotool reports a KWrite window holding the focus, then polls the file on disk for the text a
 * test has saved. start must run before waitForSaved, which reads the path start sets.
 */
#include "tests/support/kwrite_window.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

namespace korvel::testing {

using namespace std::chrono_literals;

bool KWriteWindow::installed() { return QFileInfo("/usr/bin/kwrite").isExecutable(); }

bool KWriteWindow::start(const QString& folder)
{
    QDir().mkpath(folder + "/home");
    file_ = folder + "/document.txt";
    // Creates or truncates the file, so the editor opens an existing empty document.
    QFile(file_).open(QIODevice::WriteOnly);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("HOME", folder + "/home");
    environment.insert("XDG_CONFIG_HOME", folder + "/home/.config");
    environment.insert("XDG_DATA_HOME", folder + "/home/.local/share");
    environment.insert("XDG_CACHE_HOME", folder + "/home/.cache");
    environment.insert("QT_QPA_PLATFORM", "xcb");
    if (!process_.start("/usr/bin/kwrite", {file_}, environment))
        return false;
    // Ready once its window has the keyboard focus (the document has it within the window).
    const QDeadlineTimer deadline(30s);
    // Gives up early if the editor exits; each xdotool probe may itself wait up to five seconds,
    // so the loop can run past the 30 s deadline.
    while (!deadline.hasExpired() && process_.running()) {
        QProcess focus;
        focus.start("xdotool", {"getwindowfocus", "getwindowname"});
        if (focus.waitForFinished(5000) && focus.readAllStandardOutput().contains("KWrite")) {
            QThread::msleep(300); // the document view takes the focus just after the window
            return true;
        }
        QThread::msleep(50);
    }
    return false;
}

std::optional<QString> KWriteWindow::waitForSaved(const QString& text, std::chrono::milliseconds timeout)
{
    const QDeadlineTimer deadline(timeout);
    std::optional<QString> last;
    for (;;) {
        QFile file(file_);
        if (file.open(QIODevice::ReadOnly)) {
            QString saved = QString::fromUtf8(file.readAll());
            if (saved.endsWith(u'\n'))
                saved.chop(1);
            last = saved;
        }
        // last stays empty until the file can be opened; the trimmed text is compared every 20 ms
        // until it matches or time runs out.
        if (last == text || deadline.hasExpired())
            return last;
        QThread::msleep(20);
    }
}

} // namespace korvel::testing
