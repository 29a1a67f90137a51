/*
 * Opens a sound mixer or sound settings panel by trying a fixed list of programs in order and
 * starting the first one found on the search path, detached and with that program's own arguments.
 * available() reports whether any of them is installed, and open() reports whether one was both
 * found and started.
 */
#include "platform/sound_settings.h"

#include <QProcess>
#include <QStandardPaths>
#include <QStringList>

namespace korvel {

namespace {

struct Candidate {
    const char* program;
    QStringList arguments;
};

// The PulseAudio mixer works with PipeWire too; the desktops' own panels follow it.
const QList<Candidate>& candidates()
{
    // The order is the order of preference, because open() stops at the first installed program
    // that starts.
    static const QList<Candidate> list{
        {"pavucontrol", {QStringLiteral("--tab=4")}},
        {"pavucontrol-qt", {QStringLiteral("--tab=4")}},
        {"gnome-control-center", {QStringLiteral("sound")}},
        {"systemsettings", {QStringLiteral("kcm_pulseaudio")}},
    };
    return list;
}

class LinuxSoundSettings final : public SoundSettings {
public:
    bool available() override
    {
        for (const Candidate& candidate : candidates())
            if (!QStandardPaths::findExecutable(QString::fromLatin1(candidate.program)).isEmpty())
                return true;
        return false;
    }

    bool open() override
    {
        for (const Candidate& candidate : candidates()) {
            const QString path = QStandardPaths::findExecutable(QString::fromLatin1(candidate.program));
            // A program that is found but fails to start does not end the search; the next
            // candidate is tried.
            if (!path.isEmpty() && QProcess::startDetached(path, candidate.arguments))
                return true;
        }
        return false;
    }
};

} // namespace

SoundSettings& SoundSettings::system()
{
    static LinuxSoundSettings settings;
    return settings;
}

} // namespace korvel
