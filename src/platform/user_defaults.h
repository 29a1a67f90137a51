#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <functional>
#include <mutex>
#include <optional>

namespace korvel {

// A typed key-value store for one domain, kept as one JSON file
// (~/Library/Preferences/<domain>.json) and written atomically on every change. Registered
// defaults live in memory only: a read returns the user's own value, else the registered one.
class UserDefaults {
public:
    explicit UserDefaults(const QString& domain);
    UserDefaults(const QString& domain, const QString& filePath);

    // Korvel's own domain, "local.stt.Korvel".
    static UserDefaults& standard();
    // Where problems with the stored file are reported (the debug log, once it exists).
    static void setLogger(std::function<void(const QString&)> logger);

    QString domain() const { return domain_; }
    QString filePath() const { return path_; }

    QJsonValue value(const QString& key) const; // Undefined when neither stored nor registered
    bool hasUserValue(const QString& key) const;
    QJsonObject userValues() const;

    // The accessors read like the platform's: an absent or unconvertible value gives
    // false, 0 or nothing.
    bool boolValue(const QString& key) const;
    double doubleValue(const QString& key) const;
    qint64 integerValue(const QString& key) const;
    std::optional<QString> stringValue(const QString& key) const;
    std::optional<QByteArray> dataValue(const QString& key) const;

    void set(const QString& key, const QJsonValue& value);
    void setData(const QString& key, const QByteArray& data);
    void remove(const QString& key);

    void registerDefaults(const QJsonObject& defaults);
    // Drops everything cached and reads the file again.
    void reload();

private:
    void loadLocked() const;
    void saveLocked();

    QString domain_;
    QString path_;
    mutable std::mutex mutex_;
    mutable bool loaded_ = false;
    mutable QJsonObject values_;
    QJsonObject registered_;
};

} // namespace korvel
