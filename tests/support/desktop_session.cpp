/*
 * Starts and drives the helper processes that end-to-end tests need: a headless X server, a
 * private session bus with the accessibility bus launcher, and a window holding a text field that
 * the test reads and sets. ChildProcess wraps QProcess with line-based reads and writes and a stop
 * that escalates from terminate to kill. XvfbServer, AccessibilityBuses and FieldWindow each hold
 * ChildProcess members and read their replies from standard output. XvfbServer and
 * AccessibilityBuses also export DISPLAY, XDG_RUNTIME_DIR and DBUS_SESSION_BUS_ADDRESS into this
 * process's environment, so that children started later inherit them. FieldWindow speaks a line
 * protocol in which each command line written gets one reply line back.
 */
#include "tests/support/desktop_session.h"

#include "tests/support/temp_home.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QThread>

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace korvel::testing {

using namespace std::chrono_literals;

bool ChildProcess::start(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment)
{
    // Stopping first means a second start never leaves the previous child running.
    stop();
    process_ = std::make_unique<QProcess>();
    process_->setProgram(program);
    process_->setArguments(arguments);
    process_->setProcessEnvironment(environment);
    // This runs in the child after fork: the kernel sends the child SIGTERM when the parent dies,
    // so helpers do not outlive a crashed test.
    process_->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    process_->start();
    // False if the process has not started within 5 seconds.
    return process_->waitForStarted(5000);
}

void ChildProcess::stop()
{
    if (!process_)
        return;
    // terminate asks politely with SIGTERM; only a child that ignores it for 3 seconds is killed.
    if (process_->state() != QProcess::NotRunning) {
        process_->terminate();
        if (!process_->waitForFinished(3000)) {
            process_->kill();
            process_->waitForFinished(3000);
        }
    }
    // Once reset, readLine returns nullopt and writeLine does nothing until the next start.
    process_.reset();
}

std::optional<QByteArray> ChildProcess::readLine(std::chrono::milliseconds timeout)
{
    if (!process_)
        return std::nullopt;
    QDeadlineTimer deadline(timeout);
    // Waits until a whole line is buffered, the deadline passes or the child stops running.
    while (!process_->canReadLine()) {
        if (deadline.hasExpired() || process_->state() != QProcess::Running)
            return process_->canReadLine() ? std::optional(process_->readLine().chopped(1)) : std::nullopt;
        // Clamping to at least 1 matters because remainingTime is -1 for a deadline that never
        // expires and 0 near expiry, and either value would change how long waitForReadyRead
        // blocks.
        process_->waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime())));
    }
    QByteArray line = process_->readLine();
    // The last line before the child exits may lack a trailing newline.
    if (line.endsWith('\n'))
        line.chop(1);
    return line;
}

void ChildProcess::writeLine(const QByteArray& line)
{
    if (!process_)
        return;
    process_->write(line + "\n");
    // Waits up to 2 seconds; a write that has not gone through by then is not reported.
    process_->waitForBytesWritten(2000);
}

QByteArray ChildProcess::standardError() { return process_ ? process_->readAllStandardError() : QByteArray(); }

bool XvfbServer::start()
{
    // -displayfd picks a display number nobody holds and writes it to our end of the pipe.
    if (!process_.start("Xvfb", {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"}))
        return false;
    // Xvfb writes the display number once it is ready, for example "99", which becomes ":99".
    const auto line = process_.readLine(10s);
    if (!line || line->trimmed().isEmpty())
        return false;
    display_ = ":" + QString::fromLatin1(line->trimmed());
    qputenv("DISPLAY", display_.toLocal8Bit());
    return true;
}

AccessibilityBuses::~AccessibilityBuses()
{
    // The launcher takes its own bus daemon and registry with it.
    launcher_.stop();
    sessionBus_.stop();
}

bool AccessibilityBuses::start(const QString& folder)
{
    const QString runtime = folder + "/runtime";
    QDir().mkpath(runtime);
    // Owner-only permissions on the runtime folder, which is what the XDG base directory rules
    // require of XDG_RUNTIME_DIR.
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", runtime.toLocal8Bit());

    // A bus without service activation: nothing may start a daemon behind the test's back (the
    // accessibility launcher in particular, which would then outlive the test).
    const QString config = folder + "/session.conf";
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const QString address = "unix:path=" + folder + "/bus";
    file.write(QString(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>%1</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)").arg(address).toUtf8());
    file.close();
    if (!sessionBus_.start("dbus-daemon", {"--config-file=" + config, "--nofork", "--nopidfile", "--print-address=1"}))
        return false;
    // --print-address=1 writes the bus address once the daemon listens, so reading a line is the
    // readiness signal; its text is not needed because the address is already known.
    if (!sessionBus_.readLine(10s))
        return false;
    qputenv("DBUS_SESSION_BUS_ADDRESS", address.toLocal8Bit());

    // The launcher keeps the accessibility switches in the desktop settings: in memory here, so
    // that no test writes to a settings database.
    QProcessEnvironment launcherEnvironment = QProcessEnvironment::systemEnvironment();
    launcherEnvironment.insert("GSETTINGS_BACKEND", "memory");
    // launcherEnvironment was copied after the qputenv above, so the launcher joins the private
    // bus.
    if (!launcher_.start("/usr/libexec/at-spi-bus-launcher", {"--launch-immediately"}, launcherEnvironment))
        return false;
    QDeadlineTimer deadline(10s);
    // Polls every 20 ms until org.a11y.Bus has an owner, the launcher exits or 10 seconds pass.
    while (!deadline.hasExpired() && launcher_.running()) {
        QProcess probe;
        probe.start("dbus-send", {"--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus.NameHasOwner", "string:org.a11y.Bus"});
        if (probe.waitForFinished(3000) && probe.readAllStandardOutput().contains("boolean true"))
            return true;
        QThread::msleep(20);
    }
    return false;
}

AccessibleDesktop* AccessibleDesktop::shared()
{
    // Never destroyed: its servers go with the program (they are sent SIGTERM when it ends).
    static AccessibleDesktop* desktop = [] {
        auto* d = new AccessibleDesktop;
        // The X server starts before the buses. If either fails, every caller gets null, because
        // the static is initialized only once.
        if (d->server.start() && d->buses.start(makeTempDir("a11y")))
            return d;
        delete d;
        return static_cast<AccessibleDesktop*>(nullptr);
    }();
    return desktop;
}

bool FieldWindow::start(const Options& options)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "xcb");
    if (options.accessible)
        environment.insert("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    else
        environment.remove("QT_LINUX_ACCESSIBILITY_ALWAYS_ON");
    // Without a bus of the test's own, no client may go looking for (or start) one.
    if (environment.value("DBUS_SESSION_BUS_ADDRESS").isEmpty())
        environment.insert("DBUS_SESSION_BUS_ADDRESS", "disabled:");

    QStringList arguments;
    QString program;
    if (options.toolkit == Toolkit::qt) {
        program = binaryPath("tools/korvel_field_app");
        if (options.multiline)
            arguments << "--multiline";
    } else {
        program = "/usr/bin/python3";
        arguments << sourcePath("tools/field_app/gtk_field.py");
    }
    arguments << "--text" << options.text;
    if (options.password)
        arguments << "--password";
    if (options.passwordBelow)
        arguments << "--password-below";
    if (options.cursor)
        arguments << "--cursor" << QString::number(*options.cursor);
    if (!process_.start(program, arguments, environment))
        return false;
    // Lines before READY are skipped; 15 seconds of silence or the child exiting fails the start.
    for (;;) {
        const auto line = process_.readLine(15s);
        if (!line)
            return false;
        if (line->startsWith("READY"))
            return true;
    }
}

std::optional<QByteArray> FieldWindow::request(const QByteArray& command)
{
    process_.writeLine(command);
    return process_.readLine(5s);
}

std::optional<FieldWindow::State> FieldWindow::state()
{
    const auto line = request("state");
    if (!line || !line->startsWith("STATE "))
        return std::nullopt;
    // mid(6) drops the "STATE " prefix; missing JSON keys become empty strings, 0 or false.
    const QJsonObject o = QJsonDocument::fromJson(line->mid(6)).object();
    return State{o["text"].toString(), o["cursor"].toInt(), o["anchor"].toInt(), o["focus"].toBool(),
                 o["below"].toString(), o["belowFocus"].toBool()};
}

bool FieldWindow::set(const QString& text, std::optional<int> cursor, std::optional<int> anchor)
{
    QJsonObject o{{"text", text}};
    if (cursor)
        o["cursor"] = *cursor;
    if (anchor)
        o["anchor"] = *anchor;
    const auto line = request("set " + QJsonDocument(o).toJson(QJsonDocument::Compact));
    // Only an exact "OK" reply counts as success.
    return line && *line == "OK";
}

std::optional<FieldWindow::State> FieldWindow::waitFor(const std::function<bool(const State&)>& done,
                                                       std::chrono::milliseconds timeout)
{
    QDeadlineTimer deadline(timeout);
    std::optional<State> last;
    for (;;) {
        last = state();
        // On timeout the last state is returned even if it does not satisfy done, so callers must
        // check it; a failed request gives nullopt.
        if (!last || done(*last) || deadline.hasExpired())
            return last;
        QThread::msleep(10);
    }
}

std::optional<FieldWindow::State> FieldWindow::waitForText(const QString& text, std::chrono::milliseconds timeout)
{
    return waitFor([&](const State& s) { return s.text == text; }, timeout);
}

} // namespace korvel::testing
