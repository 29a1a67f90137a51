#include "app/history_entry.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QRegularExpression>

namespace korvel {

HistoryEntry HistoryEntry::make(QString app, QString mode, QString gesture, double duration, QString text,
                                std::optional<QString> wav)
{
    const QDateTime clock = QDateTime::currentDateTimeUtc();
    const QDateTime now(clock.date(), QTime(clock.time().hour(), clock.time().minute(), clock.time().second()),
                        Qt::UTC);
    return {QUuid::createUuid(), now,  std::move(app), std::move(mode), std::move(gesture), duration,
            std::move(text),     std::move(wav), false};
}

bool HistoryEntry::isPlainFileName(const QString& name)
{
    return !name.isEmpty() && !name.contains(QLatin1Char('/')) && !name.contains(QChar(0)) &&
           name != QLatin1String(".") && name != QLatin1String("..");
}

QJsonObject HistoryEntry::toJson() const
{
    QJsonObject object{
        {"id", id.toString(QUuid::WithoutBraces).toUpper()},
        {"date", HistoryFile::isoDate(date)},
        {"app", app},
        {"mode", mode},
        {"gesture", gesture},
        {"duration", duration},
        {"text", text},
        {"flagged", flagged},
    };
    if (wav)
        object.insert("wav", *wav);
    return object;
}

std::optional<HistoryEntry> HistoryEntry::fromJson(const QJsonObject& object)
{
    const auto string = [&](const char* key) -> std::optional<QString> {
        const QJsonValue value = object.value(QLatin1String(key));
        if (!value.isString())
            return std::nullopt;
        return value.toString();
    };
    const std::optional<QString> idText = string("id");
    const std::optional<QString> dateText = string("date");
    const std::optional<QString> app = string("app");
    const std::optional<QString> mode = string("mode");
    const std::optional<QString> gesture = string("gesture");
    const std::optional<QString> text = string("text");
    const QJsonValue duration = object.value(QLatin1String("duration"));
    const QJsonValue flagged = object.value(QLatin1String("flagged"));
    if (!idText || !dateText || !app || !mode || !gesture || !text || !duration.isDouble() || !flagged.isBool())
        return std::nullopt;

    // Only the canonical 36-character form: QUuid also reads braced and shorter texts.
    static const QRegularExpression canonical(
        QStringLiteral("^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$"));
    if (!canonical.match(*idText).hasMatch())
        return std::nullopt;
    const std::optional<QDateTime> date = HistoryFile::parseIsoDate(*dateText);
    if (!date)
        return std::nullopt;

    HistoryEntry entry{QUuid::fromString(*idText), *date, *app, *mode, *gesture, duration.toDouble(), *text,
                       std::nullopt, flagged.toBool()};
    const QJsonValue wav = object.value(QLatin1String("wav"));
    if (wav.isUndefined() || wav.isNull()) {
        // no recording
    } else if (!wav.isString()) {
        return std::nullopt;
    } else if (isPlainFileName(wav.toString())) {
        entry.wav = wav.toString();
    }
    return entry;
}

namespace HistoryFile {

QByteArray encode(const QList<HistoryEntry>& entries)
{
    QJsonArray array;
    for (const HistoryEntry& entry : entries)
        array.append(entry.toJson());
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

std::optional<QList<HistoryEntry>> decode(const QByteArray& data)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return std::nullopt;
    QList<HistoryEntry> entries;
    const QJsonArray array = document.array();
    entries.reserve(array.size());
    for (const QJsonValue& value : array) {
        if (!value.isObject())
            return std::nullopt;
        std::optional<HistoryEntry> entry = HistoryEntry::fromJson(value.toObject());
        if (!entry)
            return std::nullopt;
        entries.append(std::move(*entry));
    }
    return entries;
}

QString isoDate(const QDateTime& date)
{
    return date.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + QLatin1Char('Z');
}

std::optional<QDateTime> parseIsoDate(const QString& text)
{
    static const QRegularExpression form(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}Z$"));
    if (!form.match(text).hasMatch())
        return std::nullopt;
    // Date and time apart: read as one they would be local time, which may skip an hour.
    const QDate day = QDate::fromString(text.left(10), QStringLiteral("yyyy-MM-dd"));
    const QTime time = QTime::fromString(text.mid(11, 8), QStringLiteral("HH:mm:ss"));
    if (!day.isValid() || !time.isValid())
        return std::nullopt;
    return QDateTime(day, time, Qt::UTC);
}

} // namespace HistoryFile

} // namespace korvel
