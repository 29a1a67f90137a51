/*
 * Converts history entries to and from the history file's JSON. It builds fresh entries, writes
 * each one as an object, and reads them back with strict checks on every field. Dates pass through
 * a fixed UTC text form that is written and parsed by hand. decodeReadable keeps the entries that
 * pass and sets the rest aside, while decode accepts a file only when every entry passes.
 */
#include "app/history_entry.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

#include <cstdio>

namespace korvel {

namespace {

// Only the 36-character form with ASCII hex digits: QUuid also reads braced and shorter texts.
bool isCanonicalUuid(const QString& text)
{
    if (text.size() != 36)
        return false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        // Hyphens must sit at positions 8, 13, 18 and 23, giving groups of 8-4-4-4-12 hex digits.
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        const bool hex = (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
        if (hyphen ? c != u'-' : !hex)
            return false;
    }
    return true;
}

} // namespace

HistoryEntry HistoryEntry::make(QString app, QString mode, QString gesture, double duration, QString text,
                                std::optional<QString> wav)
{
    // The time is truncated to whole seconds because isoDate writes no fraction. An entry written
    // and read back therefore compares equal under the defaulted operator==.
    const QDateTime clock = QDateTime::currentDateTimeUtc();
    const QDateTime now(clock.date(), QTime(clock.time().hour(), clock.time().minute(), clock.time().second()),
                        Qt::UTC);
    return {QUuid::createUuid(), now,  std::move(app), std::move(mode), std::move(gesture), duration,
            std::move(text),     std::move(wav), false};
}

bool HistoryEntry::isPlainFileName(const QString& name)
{
    // A NUL character is rejected as well, because it would end the name early in a file-system
    // call.
    return !name.isEmpty() && !name.contains(QLatin1Char('/')) && !name.contains(QChar(0)) &&
           name != QLatin1String(".") && name != QLatin1String("..");
}

QJsonObject HistoryEntry::toJson() const
{
    // The id is written upper-case without braces, which isCanonicalUuid accepts on reading.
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
    // The wav key is left out when there is no recording; fromJson reads a missing or null wav as
    // none.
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
    // Each required key must be present with its type: the strings, a numeric duration and a
    // boolean flagged. One mismatch rejects the entry.
    if (!idText || !dateText || !app || !mode || !gesture || !text || !duration.isDouble() || !flagged.isBool())
        return std::nullopt;

    if (!isCanonicalUuid(*idText))
        return std::nullopt;
    const std::optional<QDateTime> date = HistoryFile::parseIsoDate(*dateText);
    if (!date)
        return std::nullopt;

    HistoryEntry entry{QUuid::fromString(*idText), *date, *app, *mode, *gesture, duration.toDouble(), *text,
                       std::nullopt, flagged.toBool()};
    const QJsonValue wav = object.value(QLatin1String("wav"));
    // A missing or null wav means no recording. A wav that is not a string rejects the whole
    // entry. A string that is no plain file name is dropped, but the entry is kept.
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

std::optional<QList<HistoryEntry>> decodeReadable(const QByteArray& data, QJsonArray& unreadable)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    // A parse error, or a document that is not an array, gives nothing. Elements that are not
    // objects go to unreadable along with entries that fail the checks.
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return std::nullopt;
    QList<HistoryEntry> entries;
    const QJsonArray array = document.array();
    entries.reserve(array.size());
    for (const QJsonValue& value : array) {
        std::optional<HistoryEntry> entry =
            value.isObject() ? HistoryEntry::fromJson(value.toObject()) : std::nullopt;
        if (entry)
            entries.append(std::move(*entry));
        else
            unreadable.append(value);
    }
    return entries;
}

std::optional<QList<HistoryEntry>> decode(const QByteArray& data)
{
    QJsonArray unreadable;
    std::optional<QList<HistoryEntry>> entries = decodeReadable(data, unreadable);
    // A single unreadable entry rejects the whole file.
    if (!unreadable.isEmpty())
        return std::nullopt;
    return entries;
}

QString isoDate(const QDateTime& date)
{
    // By hand: the locale-aware formatter costs more than the rest of saving an entry.
    const QDateTime utc = date.toUTC();
    const QDate day = utc.date();
    const QTime time = utc.time();
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", day.year(), day.month(), day.day(),
                  time.hour(), time.minute(), time.second());
    return QString::fromLatin1(text);
}

std::optional<QDateTime> parseIsoDate(const QString& text)
{
    // Each 'd' marks a position that must hold a digit, and every other character must match
    // exactly, for 20 characters in all.
    static constexpr char form[] = "dddd-dd-ddTdd:dd:ddZ";
    if (text.size() != qsizetype(sizeof form - 1))
        return std::nullopt;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if (form[i] == 'd' ? (c < u'0' || c > u'9') : c != char16_t(form[i]))
            return std::nullopt;
    }
    // Reads a count of digits starting at a fixed offset; the check above guarantees they are
    // digits.
    const auto number = [&](int from, int count) {
        int value = 0;
        for (int i = from; i < from + count; ++i)
            value = value * 10 + (text.at(i).unicode() - u'0');
        return value;
    };
    // Date and time apart and in UTC: read as local time they might fall in a skipped hour.
    const QDate day(number(0, 4), number(5, 2), number(8, 2));
    const QTime time(number(11, 2), number(14, 2), number(17, 2));
    // Rejects values that pass the digit check but are no date or time, such as month 13 or hour
    // 25.
    if (!day.isValid() || !time.isValid())
        return std::nullopt;
    return QDateTime(day, time, Qt::UTC);
}

} // namespace HistoryFile

} // namespace korvel
