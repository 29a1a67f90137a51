#include "platform/paths.h"

#include <QDir>

namespace korvel::Paths {

QString home()
{
    const QByteArray env = qgetenv("HOME");
    return env.isEmpty() ? QDir::homePath() : QString::fromLocal8Bit(env);
}

QString logsFolder() { return home() + "/Library/Logs"; }

QString recordingsFolder() { return logsFolder() + "/Korvel"; }

QString supportFolder() { return home() + "/Library/Application Support/Korvel"; }

QString preferencesFolder() { return home() + "/Library/Preferences"; }

} // namespace korvel::Paths
