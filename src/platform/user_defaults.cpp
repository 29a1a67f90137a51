/*
 * Keeps one domain's settings as a JSON object in memory, read lazily from its file and written
 * back whole through a StoreWriter on every change. All reads go through loadLocked under mutex_,
 * which loads the file once (until reload clears loaded_), and a key missing from values_ falls
 * back to registered_. set and remove change values_, then saveLocked serialises the object,
 * submits it and waits for that attempt. Save problems reach the logger and every listener through
 * announce, which runs on the writer's thread.
 */
#include "platform/user_defaults.h"

#include "platform/damaged_file.h"
#include "platform/paths.h"
#include "platform/private_paths.h"
#include "platform/regular_file.h"
#include "platform/store_writer.h"

#include <QFileInfo>
#include <QJsonDocument>

namespace korvel {

namespace {

// Data values are stored as an object with one base64 member, so they survive the JSON file.
const QString dataTag = QStringLiteral("$data");

// A function-local static, so setLogger and report share one sink whatever order static objects
// are initialised in.
std::function<void(const QString&)>& logger()
{
    static std::function<void(const QString&)> sink;
    return sink;
}

// Messages are dropped while no sink is set.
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

UserDefaults::~UserDefaults()
{
    // The writer's last attempt may still announce: it ends before the listeners go.
    writer_.reset();
}

// Made on the first call and kept until the program ends.
UserDefaults& UserDefaults::standard()
{
    static UserDefaults defaults(QStringLiteral("local.stt.Korvel"));
    return defaults;
}

void UserDefaults::setLogger(std::function<void(const QString&)> sink) { logger() = std::move(sink); }

// The caller holds mutex_; the members it fills are mutable so const readers can load lazily.
// values_ and refusal_ are cleared first so a reload starts clean, and a missing file leaves
// values_ empty, so every read answers the registered default.
void UserDefaults::loadLocked() const
{
    if (loaded_)
        return;
    loaded_ = true;
    values_ = {};
    refusal_.reset();
    const RegularFile::Contents file = RegularFile::read(path_);
    using Outcome = RegularFile::Contents::Outcome;
    if (file.outcome == Outcome::missing)
        return;
    if (file.outcome == Outcome::notRegular) {
        // A named pipe here would hold the launch until something wrote to it; whatever it is, it
        // is the user's, and the writes refuse to replace it too.
        refusal_ = path_ + " is " + file.reason + ", not a regular file";
        report("Settings file " + path_ + " is " + file.reason +
               ", not a regular file; left it alone and started from the defaults");
        return;
    }
    QJsonParseError error{};
    const QJsonDocument document =
        file.outcome == Outcome::read ? QJsonDocument::fromJson(file.data, &error) : QJsonDocument();
    // A read that failed, text the parser rejects, and valid JSON that is not an object (an array,
    // say) all end up kept aside below.
    if (file.outcome == Outcome::read && error.error == QJsonParseError::NoError && document.isObject()) {
        values_ = document.object();
        return;
    }
    // A damaged file is kept aside, never overwritten: the user may still want what it holds.
    const std::optional<QString> aside = DamagedFile::keepAside(path_);
    report("Settings file " + path_ + " could not be read (" +
           (file.outcome == Outcome::failed ? file.reason : error.errorString()) + "); " +
           (aside ? "kept it as " + *aside : QString("left it in place")) + " and started from the defaults");
}

// The writer is made on the first change with retryInterval_ as it stands then. Its listener
// captures this, which is why the destructor resets the writer first.
void UserDefaults::saveLocked()
{
    if (!writer_) {
        writer_ = std::make_unique<StoreWriter>(path_, retryInterval_);
        writer_->setProblemListener([this](const std::optional<QString>& problem) { announce(problem); });
    }
    PrivatePaths::makeFolder(QFileInfo(path_).absolutePath());
    // Serialised now, under mutex_, and captured by value, so a later change cannot alter what
    // this submission writes.
    const QByteArray data = QJsonDocument(values_).toJson(QJsonDocument::Indented);
    writer_->submit([data] { return data; });
    // Blocks the caller until this content has been tried once.
    writer_->flush();
}

// The listeners are called while listenersMutex_ is held, so removeSaveProblemListener waits for
// any call in progress to finish.
void UserDefaults::announce(const std::optional<QString>& problem)
{
    if (problem)
        report("Couldn't write settings file " + path_ + ": " + *problem + "; the settings are kept in memory and "
               "written as soon as that works");
    else
        report("Settings file " + path_ + " written again");
    std::lock_guard lock(listenersMutex_);
    for (const auto& [id, listener] : listeners_)
        listener(problem);
}

// Once a writer exists its problem is the answer. Before any write, refusal_ from the load is
// returned, loading first if needed.
std::optional<QString> UserDefaults::saveProblem() const
{
    std::lock_guard lock(mutex_);
    if (writer_)
        return writer_->problem();
    loadLocked();
    return refusal_;
}

// Does nothing before the first change, since there is no writer yet.
void UserDefaults::flush()
{
    std::lock_guard lock(mutex_);
    if (writer_)
        writer_->flush();
}

int UserDefaults::addSaveProblemListener(SaveProblemListener listener)
{
    std::lock_guard lock(listenersMutex_);
    // Ids start at 1 and only grow, so a removed id is never handed out again.
    const int id = nextListener_++;
    listeners_.emplace(id, std::move(listener));
    return id;
}

void UserDefaults::removeSaveProblemListener(int id)
{
    std::lock_guard lock(listenersMutex_);
    listeners_.erase(id);
}

QJsonValue UserDefaults::value(const QString& key) const
{
    std::lock_guard lock(mutex_);
    loadLocked();
    // A stored null still counts as the user's value and hides the registered one.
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
        // After trimming and lower-casing, " Yes" and "true" give true, "2" parses to 2 and gives
        // true, and "abc" parses to 0 and gives false.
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

namespace {

// The whole part of a stored number; NaN, infinities and numbers beyond qint64's range (a file
// holding "1e300") read as no integer at all, as an absent key does.
qint64 wholeNumber(double d)
{
    // 2^63 is exactly representable; every double below it converts without overflow.
    constexpr double limit = 9223372036854775808.0;
    // Written as a negation so NaN, for which every comparison is false, also returns 0. The bound
    // -2^63 itself is excluded too, so 1e300 gives 0 and -3.7 truncates to -3.
    if (!(d > -limit && d < limit))
        return 0;
    return qint64(d);
}

} // namespace

qint64 UserDefaults::integerValue(const QString& key) const
{
    const QJsonValue v = value(key);
    if (v.isDouble())
        return wholeNumber(v.toDouble());
    if (v.isBool())
        return v.toBool() ? 1 : 0;
    // "42.9" gives 42, and text that does not parse gives 0.
    if (v.isString())
        return wholeNumber(v.toString().trimmed().toDouble());
    return 0;
}

std::optional<QString> UserDefaults::stringValue(const QString& key) const
{
    const QJsonValue v = value(key);
    // Numbers and booleans are not turned into text.
    if (v.isString())
        return v.toString();
    return std::nullopt;
}

std::optional<QByteArray> UserDefaults::dataValue(const QString& key) const
{
    const QJsonValue v = value(key);
    // Invalid base64 inside the tagged object gives nothing. A plain string is taken as its UTF-8
    // bytes.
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
    // The file is loaded first so the write carries every stored value, not just this key.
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
    // The file is written even when the key was not stored.
    values_.remove(key);
    saveLocked();
}

void UserDefaults::registerDefaults(const QJsonObject& defaults)
{
    std::lock_guard lock(mutex_);
    // A later registration overwrites an earlier one for the same key. Nothing here is written to
    // the file, and the file is not loaded.
    for (auto it = defaults.begin(); it != defaults.end(); ++it)
        registered_.insert(it.key(), it.value());
}

void UserDefaults::reload()
{
    std::lock_guard lock(mutex_);
    // Only clears the flag; the next read loads the file again and replaces the values in memory.
    loaded_ = false;
}

} // namespace korvel
