#include "platform/user_defaults.h"

#include "platform/damaged_file.h"
#include "platform/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>

namespace korvel {

namespace {

// Data values are stored as an object with one base64 member, so they survive the JSON file.
const QString dataTag = QStringLiteral("$data");

std::function<void(const QString&)>& logger()
{
    static std::function<void(const QString&)> sink;
    return sink;
}

void report(const QString& message)
{
    if (logger())
        logger()(message);
}

} // namespace

UserDefaults::UserDefaults(const QString& domain)
    : UserDefaults(domain, Paths::preferencesFolder() + "/" + domain + ".json")
{
}

UserDefaults::UserDefaults(const QString& domain, const QString& filePath) : domain_(domain), path_(filePath) {}

UserDefaults& UserDefaults::standard()
{
    static UserDefaults defaults(QStringLiteral("local.stt.Korvel"));
    return defaults;
}

void UserDefaults::setLogger(std::function<void(const QString&)> sink) { logger() = std::move(sink); }

void UserDefaults::loadLocked() const
{
    if (loaded_)
        return;
    loaded_ = true;
    values_ = {};
    QFile file(path_);
    if (!file.exists())
        return;
    QByteArray bytes;
    if (file.open(QIODevice::ReadOnly))
        bytes = file.readAll();
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (file.error() == QFile::NoError && error.error == QJsonParseError::NoError && document.isObject()) {
        values_ = document.object();
        return;
    }
    // A damaged file is kept aside, never overwritten: the user may still want what it holds.
    const std::optional<QString> aside = DamagedFile::keepAside(path_);
    report("Settings file " + path_ + " could not be read (" +
           (file.error() != QFile::NoError ? file.errorString() : error.errorString()) + "); " +
           (aside ? "kept it as " + *aside : QString("left it in place")) + " and started from the defaults");
}

void UserDefaults::saveLocked()
{
    QDir().mkpath(QFileInfo(path_).absolutePath());
    QSaveFile file(path_);
    if (!file.open(QIODevice::WriteOnly)) {
        report("Couldn't write settings file " + path_ + ": " + file.errorString());
        return;
    }
    file.write(QJsonDocument(values_).toJson(QJsonDocument::Indented));
    if (!file.commit())
        report("Couldn't write settings file " + path_ + ": " + file.errorString());
}

QJsonValue UserDefaults::value(const QString& key) const
{
    std::lock_guard lock(mutex_);
    loadLocked();
    if (values_.contains(key))
        return values_.value(key);
    return registered_.value(key);
}

bool UserDefaults::hasUserValue(const QString& key) const
{
    std::lock_guard lock(mutex_);
    loadLocked();
    return values_.contains(key);
}

QJsonObject UserDefaults::userValues() const
{
    std::lock_guard lock(mutex_);
    loadLocked();
    return values_;
}

bool UserDefaults::boolValue(const QString& key) const
{
    const QJsonValue v = value(key);
    if (v.isBool())
        return v.toBool();
    if (v.isDouble())
        return v.toDouble() != 0;
    if (v.isString()) {
        const QString s = v.toString().trimmed().toLower();
        return s == "true" || s == "yes" || s.toDouble() != 0;
    }
    return false;
}

double UserDefaults::doubleValue(const QString& key) const
{
    const QJsonValue v = value(key);
    if (v.isDouble())
        return v.toDouble();
    if (v.isBool())
        return v.toBool() ? 1 : 0;
    if (v.isString())
        return v.toString().trimmed().toDouble();
    return 0;
}

qint64 UserDefaults::integerValue(const QString& key) const
{
    const QJsonValue v = value(key);
    if (v.isDouble())
        return qint64(v.toDouble());
    if (v.isBool())
        return v.toBool() ? 1 : 0;
    if (v.isString())
        return qint64(v.toString().trimmed().toDouble());
    return 0;
}

std::optional<QString> UserDefaults::stringValue(const QString& key) const
{
    const QJsonValue v = value(key);
    if (v.isString())
        return v.toString();
    return std::nullopt;
}

std::optional<QByteArray> UserDefaults::dataValue(const QString& key) const
{
    const QJsonValue v = value(key);
    if (v.isObject() && v.toObject().contains(dataTag)) {
        const auto decoded = QByteArray::fromBase64Encoding(v.toObject().value(dataTag).toString().toLatin1());
        if (decoded)
            return *decoded;
        return std::nullopt;
    }
    if (v.isString())
        return v.toString().toUtf8();
    return std::nullopt;
}

void UserDefaults::set(const QString& key, const QJsonValue& value)
{
    std::lock_guard lock(mutex_);
    loadLocked();
    values_.insert(key, value);
    saveLocked();
}

void UserDefaults::setData(const QString& key, const QByteArray& data)
{
    set(key, QJsonObject{{dataTag, QString::fromLatin1(data.toBase64())}});
}

void UserDefaults::remove(const QString& key)
{
    std::lock_guard lock(mutex_);
    loadLocked();
    values_.remove(key);
    saveLocked();
}

void UserDefaults::registerDefaults(const QJsonObject& defaults)
{
    std::lock_guard lock(mutex_);
    for (auto it = defaults.begin(); it != defaults.end(); ++it)
        registered_.insert(it.key(), it.value());
}

void UserDefaults::reload()
{
    std::lock_guard lock(mutex_);
    loaded_ = false;
}

} // namespace korvel
