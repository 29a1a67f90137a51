#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace korvel::testing {

// A sound server of the test's own: PulseAudio on a private socket with a clocked null sink
// "feed" whose monitor is the default source "mic" ("TestMic"), plus a second source "vmic"
// ("VirtualMic") on the same monitor. PULSE_SERVER points at it while it runs; the destructor
// stops it.
class PrivateSoundServer {
public:
    PrivateSoundServer(int rate = 16000, int channels = 1);
    ~PrivateSoundServer();
    PrivateSoundServer(const PrivateSoundServer&) = delete;
    PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;

    // False when the server did not come up; error() then says why.
    bool isRunning() const;
    QString error() const { return error_; }
    QString folder() const { return dir_.path(); }

    // Plays a file into the null sink at real-time pace; the process ends when the file has played.
    std::unique_ptr<QProcess> play(const QString& file);
    // Runs pactl with the arguments; true when it exits with 0.
    bool pactl(const QStringList& arguments);
    // Stops the server (PULSE_SERVER is left pointing at the dead socket).
    void stop();
    // Stops the server and starts it again on the same socket with the same devices.
    bool restart();

private:
    void launch();

    QTemporaryDir dir_;
    QProcess server_;
    QString error_;
    QByteArray previousServer_;
};

// Speaks a text with espeak-ng into a WAV file; true on success.
bool speak(const QString& text, const QString& wavPath);

} // namespace korvel::testing
