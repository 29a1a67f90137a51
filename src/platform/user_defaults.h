#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace korvel {

class StoreWriter;

// A typed key-value store for one domain, kept as one JSON file
// (~/Library/Preferences/<domain>.json, owner-only) and written atomically on every change: a
// change waits for its write to be tried, and a write that fails is tried again, with the newest
// values, on the next change and every few seconds until it succeeds. The file is always written
// from the values in memory, so one damaged while Korvel runs is mended by the next write.
// Registered defaults live in memory only: a read returns the user's own value, else the
// registered one.
class UserDefaults {
public:
    // Told, on the writer's thread, when saving starts failing (with the reason) and when it works
    // again (nothing).
    using SaveProblemListener = std::function<void(const std::optional<QString>& reason)>;

    explicit UserDefaults(const QString& domain);
    UserDefaults(const QString& domain, const QString& filePath);
    ~UserDefaults();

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

    // Why the values in memory could not be written, while that lasts; from the load on when the
    // file is something Korvel leaves alone (a named pipe, a folder).
    std::optional<QString> saveProblem() const;
    // How long a failed write waits before it is tried again (tests shorten it). Before any change.
    void setRetryInterval(std::chrono::milliseconds interval) { retryInterval_ = interval; }
    // Waits for the newest values to be tried (tests, the end of a developer mode).
    void flush();
    // Answers an id for removeSaveProblemListener; once that returns, the listener is never called.
    int addSaveProblemListener(SaveProblemListener listener);
    void removeSaveProblemListener(int id);

private:
    void loadLocked() const;
    void saveLocked();
    void announce(const std::optional<QString>& problem);

    QString domain_;
    QString path_;
    mutable std::mutex mutex_;
    mutable bool loaded_ = false;
    mutable QJsonObject values_;
    // Why the file was left alone at the load (it is no regular file), until a write is tried.
    mutable std::optional<QString> refusal_;
    QJsonObject registered_;
    std::chrono::milliseconds retryInterval_{5000};
    std::unique_ptr<StoreWriter> writer_; // made with the first write

    std::mutex listenersMutex_;
    std::map<int, SaveProblemListener> listeners_;
    int nextListener_ = 1;
};

} // namespace korvel
