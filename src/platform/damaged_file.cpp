#include "platform/damaged_file.h"

#include <QDateTime>
#include <QFile>

namespace korvel::DamagedFile {

std::optional<QString> keepAside(const QString& path)
{
    const QString base = path + ".corrupt-" + QDateTime::currentDateTimeUtc().toString("yyyyMMddTHHmmssZ");
    QString aside = base;
    // Two damaged files within one second must not meet at the same name.
    for (int n = 2; QFile::exists(aside) && n < 1000; ++n)
        aside = base + '-' + QString::number(n);
    if (QFile::exists(aside) || !QFile::rename(path, aside))
        return std::nullopt;
    return aside;
}

} // namespace korvel::DamagedFile
