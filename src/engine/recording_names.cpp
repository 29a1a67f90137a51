#include "engine/recording_names.h"

#include <QRegularExpression>

namespace korvel::RecordingNames {

QString make(const QDateTime& start, int attempt)
{
    const QString stamp = start.toUTC().toString(Qt::ISODate).replace(':', '-');
    // "_" sorts after the "." of the first one's ".wav", and three digits keep the counters in order.
    if (attempt == 1)
        return stamp + ".wav";
    return stamp + '_' + QString::number(attempt).rightJustified(3, '0') + ".wav";
}

bool isOwn(const QString& name)
{
    static const QRegularExpression own(
        QStringLiteral("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}-[0-9]{2}-[0-9]{2}Z(_[0-9]{3})?\\.wav$"));
    return own.match(name).hasMatch();
}

} // namespace korvel::RecordingNames
