/*
 * Carries the earlier edition's settings and files over, once per user. run() first copies each
 * key from the earlier domain's JSON file that is undefined in the given defaults. It then merges
 * each fixed source path under the home folder into its destination and collects a summary. It
 * sets the migration flag whatever happened, so later launches return at once, and logs the
 * summary only when something carried over. merge() moves a whole path when the destination is
 * absent; otherwise it moves only the top-level entries the destination folder lacks.
 */
#include "app/legacy_migration.h"

#include "engine/debug_log.h"
#include "engine/settings.h"
#include "platform/paths.h"
#include "platform/private_paths.h"
#include "platform/user_defaults.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

namespace korvel::LegacyMigration {

namespace {

// A pair of paths relative to the home folder.
struct Move {
    const char* source;
    const char* destination;
};

// Each pair is merged on its own, in this order, and names its destination in the summary when
// something moved.
constexpr Move moves[] = {
    {"Library/Application Support/Hollin", "Library/Application Support/Korvel"},
    {"Library/Logs/Hollin", "Library/Logs/Korvel"},
    {"Library/Logs/Hollin.log", "Library/Logs/Korvel.log"},
    {"Library/Logs/Hollin.1.log", "Library/Logs/Korvel.1.log"},
};

// The earlier domain is only read: a damaged file stays exactly as it is (reading it through the
// store would set it aside).
QJsonObject earlierSettings(const QString& folder)
{
    // The earlier file is looked for beside the current defaults file, named after earlierDomain
    // with ".json" appended.
    QFile file(folder + QLatin1Char('/') + QLatin1String(earlierDomain) + QStringLiteral(".json"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    // A missing or unreadable file, or one whose top level is not an object, gives an empty
    // object, which run() treats as nothing to copy.
    return document.isObject() ? document.object() : QJsonObject{};
}

bool exists(const QString& path)
{
    // A dangling link is still something in the way.
    return QFileInfo(path).exists() || QFileInfo(path).isSymLink();
}

bool move(const QString& source, const QString& destination)
{
    // The destination's parent folder is made first because rename cannot create it; that step is
    // not checked, and a failure shows up as a failed rename.
    PrivatePaths::makeFolder(QFileInfo(destination).absolutePath());
    return QDir().rename(source, destination);
}

} // namespace

bool merge(const QString& source, const QString& destination)
{
    if (!exists(source))
        return false;
    if (!exists(destination))
        return move(source, destination);
    // With both paths present, only two folders are merged; a file on either side leaves both
    // untouched.
    if (!QFileInfo(source).isDir() || !QFileInfo(destination).isDir())
        return false;
    QDir folder(source);
    if (!folder.isReadable())
        return false;
    bool moved = false;
    const QStringList names =
        folder.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString& name : names) {
        const QString target = destination + QLatin1Char('/') + name;
        // Entries already in the destination are skipped, not overwritten, and only top-level
        // entries move: a subfolder on both sides stays whole in the source. Example: source {a,
        // b} and destination {b} moves only a and returns true.
        if (!exists(target) && QDir().rename(source + QLatin1Char('/') + name, target))
            moved = true;
    }
    return moved;
}

void run(UserDefaults& defaults, const QString& home)
{
    const QString flag = QString::fromLatin1(Settings::migratedFromHollinKey);
    if (defaults.boolValue(flag))
        return;

    QStringList summary;
    const QJsonObject earlier = earlierSettings(QFileInfo(defaults.filePath()).absolutePath());
    if (!earlier.isEmpty()) {
        for (auto it = earlier.begin(); it != earlier.end(); ++it)
            if (defaults.value(it.key()).isUndefined())
                defaults.set(it.key(), it.value());
        summary << QString::number(earlier.size()) + QStringLiteral(" settings");
    }
    for (const Move& m : moves) {
        const QString destination = home + QLatin1Char('/') + QLatin1String(m.destination);
        if (merge(home + QLatin1Char('/') + QLatin1String(m.source), destination))
            summary << QFileInfo(destination).fileName();
    }
    // Set even when nothing was found or a move failed, so the migration is attempted exactly
    // once.
    defaults.set(flag, true);
    if (!summary.isEmpty())
        DebugLog::write(QStringLiteral("Carried over from Hollin: ") + summary.join(QStringLiteral(", ")));
}

void run() { run(UserDefaults::standard(), Paths::home()); }

} // namespace korvel::LegacyMigration
