/*
 * Runs a private PulseAudio server for a test and tears it down again. The constructor writes a
 * startup script into a temporary folder and calls launch. launch starts the server with HOME and
 * XDG_RUNTIME_DIR inside that folder, points this process's PULSE_SERVER at its socket and polls
 * pactl until it answers. Every failure is kept in error_, which isRunning reads, and the
 * destructor stops the server and restores PULSE_SERVER.
 */
#include "tests/support/private_sound_server.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QThread>

namespace korvel::testing {

namespace {

// Runs a helper to completion with its output merged and discarded, and is true only for a normal
// exit with code 0. A helper still running at the timeout is killed, reaped and counted as a
// failure.
bool runQuietly(const QString& program, const QStringList& arguments, int timeoutMs = 10000)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        return false;
    }
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

} // namespace

PrivateSoundServer::PrivateSoundServer(int rate, int channels)
    : dir_(QDir::tempPath() + "/korvel-pulse-XXXXXX")
{
    // Saved before launch overwrites it, so the destructor can restore it; an unset value and an
    // empty value are both restored as unset.
    previousServer_ = qgetenv("PULSE_SERVER");
    const QString root = dir_.path();
    QDir(root).mkpath("run");
    QDir(root).mkpath("home");
    QFile::setPermissions(root + "/run", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QString socket = root + "/pulse.sock";

    // norewinds keeps the monitor from losing or delaying data when a stream joins the sink.
    QFile config(root + "/ci.pa");
    // Without the script launch is skipped, so isRunning stays false and error() gives this
    // message.
    if (!config.open(QIODevice::WriteOnly)) {
        error_ = "cannot write the server's configuration";
        return;
    }
    config.write(QString("load-module module-native-protocol-unix auth-anonymous=1 socket=%1\n"
                         "load-module module-null-sink sink_name=feed rate=%2 channels=%3 norewinds=1 "
                         "sink_properties=device.description=FeedSink\n"
                         "load-module module-remap-source source_name=mic master=feed.monitor "
                         "source_properties=device.description=TestMic\n"
                         "load-module module-virtual-source source_name=vmic master=feed.monitor "
                         "source_properties=device.description=VirtualMic\n"
                         "set-default-sink feed\n"
                         "set-default-source mic\n")
                     .arg(socket)
                     .arg(rate)
                     .arg(channels)
                     .toUtf8());
    config.close();

    launch();
}

PrivateSoundServer::~PrivateSoundServer()
{
    stop();
    if (previousServer_.isEmpty())
        qunsetenv("PULSE_SERVER");
    else
        qputenv("PULSE_SERVER", previousServer_);
}

void PrivateSoundServer::launch()
{
    const QString root = dir_.path();
    const QString socket = root + "/pulse.sock";
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("HOME", root + "/home");
    environment.insert("XDG_RUNTIME_DIR", root + "/run");
    // The server process itself gets no PULSE_SERVER, not even the one an earlier launch of this
    // object set.
    environment.remove("PULSE_SERVER");
    server_.setProcessEnvironment(environment);
    server_.setProcessChannelMode(QProcess::MergedChannels);
    server_.setStandardOutputFile(root + "/pulse.out");
    // -n skips the default startup script so only ci.pa's modules load, and an idle time of -1
    // keeps the server alive with no clients.
    server_.start("pulseaudio", {"-n", "-F", root + "/ci.pa", "--daemonize=no", "--exit-idle-time=-1",
                                 "--log-target=file:" + root + "/pulse.log"});
    if (!server_.waitForStarted(5000)) {
        error_ = "pulseaudio did not start: " + server_.errorString();
        return;
    }
    // Set only once the process has started, so the pactl checks below and everything the test
    // starts afterwards reach this server.
    qputenv("PULSE_SERVER", ("unix:" + socket).toLocal8Bit());
    const QDeadlineTimer deadline(10000);
    // Polls every 20 ms for up to 10 s, and each pactl try may itself take up to 2 s. A server
    // that dies meanwhile ends the wait at once.
    while (!deadline.hasExpired()) {
        if (server_.state() != QProcess::Running) {
            error_ = "pulseaudio exited; see " + root + "/pulse.log";
            return;
        }
        if (runQuietly("pactl", {"info"}, 2000))
            return;
        QThread::msleep(20);
    }
    error_ = "pulseaudio did not answer within 10 s";
}

bool PrivateSoundServer::restart()
{
    stop();
    // Cleared first because isRunning is false whenever error_ holds a message, even after the new
    // server is up.
    error_.clear();
    launch();
    return isRunning();
}

bool PrivateSoundServer::isRunning() const { return error_.isEmpty() && server_.state() == QProcess::Running; }

std::unique_ptr<QProcess> PrivateSoundServer::play(const QString& file)
{
    auto player = std::make_unique<QProcess>();
    player->setProcessChannelMode(QProcess::MergedChannels);
    player->start("paplay", {"--device=feed", file});
    // The start is not checked, so a player that could not start comes back not running.
    player->waitForStarted(5000);
    return player;
}

bool PrivateSoundServer::pactl(const QStringList& arguments) { return runQuietly("pactl", arguments); }

void PrivateSoundServer::stop()
{
    if (server_.state() == QProcess::NotRunning)
        return;
    server_.terminate();
    if (!server_.waitForFinished(5000)) {
        server_.kill();
        server_.waitForFinished(5000);
    }
}

bool speak(const QString& text, const QString& wavPath) { return runQuietly("espeak-ng", {"-w", wavPath, text}); }

} // namespace korvel::testing
