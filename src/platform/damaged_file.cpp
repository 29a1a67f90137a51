#include "platform/damaged_file.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

namespace korvel::DamagedFile {

namespace {

// A dangling link is a name in use too.
bool taken(const QString& path) { return QFile::exists(path) || QFileInfo(path).isSymLink(); }

} // namespace

std::optional<QString> asideName(const QString& path)
{
    const QString base = path + ".corrupt-" + QDateTime::currentDateTimeUtc().toString("yyyyMMddTHHmmssZ");
    QString aside = base;
    // Two damaged files within one second must not meet at the same name.
    for (int n = 2; taken(aside) && n < 1000; ++n)
        aside = base + '-' + QString::number(n);
    if (taken(aside))
        return std::nullopt;
    return aside;
}

std::optional<QString> keepAside(const QString& path)
{
    const std::optional<QString> aside = asideName(path);
    if (!aside || !QFile::rename(path, *aside))
        return std::nullopt;
    return aside;
}

} // namespace korvel::DamagedFile
