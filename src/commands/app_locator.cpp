/*
 * Resolves spoken application names against an index of desktop entries, turns spoken web
 * addresses into http or https URLs, and opens either through Workspace. The Index is shared by
 * copies through shared_ptr and guarded by one mutex. It maps normalised names to entry paths and
 * entry paths to entries. byName builds both maps on its first call and must run with that mutex
 * held, as find and open do. Platform members left null fall back to the system services.
 */
#include "commands/app_locator.h"

#include "commands/application_windows.h"
#include "engine/spelling_fix.h"
#include "platform/desktop_entries.h"
#include "platform/frontmost_application.h"
#include "platform/workspace.h"

#include <QHash>

#include <mutex>
#include <utility>

namespace korvel {

struct AppLocator::Index {
    std::mutex mutex;
    // An empty optional means not built yet, which differs from built but empty.
    std::optional<QHash<QString, QString>> byName; // normal form of the Name → desktop entry file
    QHash<QString, DesktopEntry> byFile;            // the indexed entries by their file, for open
};

namespace {

using Platform = AppLocator::Platform;

DesktopEntries& entries(const Platform& p) { return p.entries ? *p.entries : DesktopEntries::system(); }
Workspace& workspace(const Platform& p) { return p.workspace ? *p.workspace : Workspace::system(); }
FrontmostApplication& desktop(const Platform& p) { return p.windows ? *p.windows : FrontmostApplication::system(); }

// Each alias is tried only after the spoken key itself misses. The target is looked up as it
// stands, so it hits only when it equals a normalised entry name.
const std::pair<const char*, const char*> aliases[] = {
    {"chrome", "googlechrome"},
    {"vscode", "visualstudiocode"},
    {"code", "visualstudiocode"},
    {"settings", "systemsettings"},
    {"systempreferences", "systemsettings"},
    {"word", "microsoftword"},
    {"excel", "microsoftexcel"},
    {"powerpoint", "microsoftpowerpoint"},
    {"outlook", "microsoftoutlook"},
    {"teams", "microsoftteams"},
    {"photoshop", "adobephotoshop2024"},
    {"flow", "wisprflow"},
    {"chatgpt", "chatgpt"},
    {"iterm", "iterm"},
};

// Tried last, in this order: each prefix joined to the key is looked up, and the first hit wins.
const char* const vendorPrefixes[] = {"google", "microsoft", "adobe", "apple"};

// Empty text passes; website checks the length first.
bool isAsciiLetters(QStringView text)
{
    for (const QChar c : text)
        if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z')))
            return false;
    return true;
}

} // namespace

AppLocator::AppLocator() : AppLocator(Platform{}) {}

AppLocator::AppLocator(const Platform& services) : services_(services), index_(std::make_shared<Index>()) {}

// Built once under the lock; the entries come in a fixed order, so the first of equal keys wins
// the same way every time.
const QHash<QString, QString>& AppLocator::byName() const
{
    Index& s = *index_;
    if (!s.byName) {
        QHash<QString, QString> built;
        for (const DesktopEntry& entry : entries(services_).applications()) {
            const QString key = SpellingFix::normalize(entry.name);
            if (!key.isEmpty() && !built.contains(key)) {
                built.insert(key, entry.path);
                // Only entries that win their name enter byFile, so open finds an entry only for a
                // path that find can return.
                s.byFile.insert(entry.path, entry);
            }
        }
        // Never rebuilt afterwards: applications installed later are not seen by this locator or
        // its copies.
        s.byName = std::move(built);
    }
    return *s.byName;
}

std::optional<QUrl> AppLocator::find(const QString& name) const
{
    const QString key = SpellingFix::normalize(name);
    // A name that normalises to nothing returns at once, without building the index.
    if (key.isEmpty())
        return std::nullopt;
    std::lock_guard lock(index_->mutex);
    const QHash<QString, QString>& apps = byName();
    auto hit = [&](const QString& k) -> std::optional<QUrl> {
        if (auto it = apps.constFind(k); it != apps.constEnd())
            return QUrl::fromLocalFile(*it);
        return std::nullopt;
    };
    if (auto url = hit(key))
        return url;
    for (const auto& [spoken, target] : aliases)
        if (key == QLatin1String(spoken))
            if (auto url = hit(QString::fromLatin1(target)))
                return url;
    for (const char* prefix : vendorPrefixes)
        if (auto url = hit(QString::fromLatin1(prefix) + key))
            return url;
    return std::nullopt;
}

std::optional<QUrl> AppLocator::website(const QString& name)
{
    QString s = name.toLower();
    s.replace(" dot ", ".");
    s.replace(" slash ", "/");
    s.remove(u' ');
    auto trimmable = [](QChar c) { return c == u'.' || c == u',' || c == u'!' || c == u'?'; };
    qsizetype from = 0, to = s.size();
    while (from < to && trimmable(s[from]))
        ++from;
    while (to > from && trimmable(s[to - 1]))
        --to;
    s = s.mid(from, to - from);

    // A written scheme is kept; anything else is a host name, perhaps with a path after it.
    QString scheme = "https";
    QString rest = s;
    for (const char* written : {"http://", "https://"}) {
        if (s.startsWith(QLatin1String(written))) {
            // Dropping "://" leaves the scheme name.
            scheme = QString::fromLatin1(written).chopped(3);
            rest = s.mid(qsizetype(qstrlen(written)));
            break;
        }
    }
    // Slashes before the host stand for nothing (a spoken slash ahead of the address).
    while (rest.startsWith(u'/'))
        rest.remove(0, 1);
    if (!rest.contains(u'.'))
        return std::nullopt;
    const QString host = rest.section(u'/', 0, 0);
    const QString ending = host.section(u'.', -1);
    if (ending.size() < 2 || !isAsciiLetters(ending))
        return std::nullopt;
    const QUrl url(scheme + "://" + rest, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || (url.scheme() != u"http" && url.scheme() != u"https"))
        return std::nullopt;
    return url;
}

AppLocator::OpenResult AppLocator::open(const VoiceCommands::OpenTarget& target) const
{
    const Platform& p = services_;
    std::optional<DesktopEntry> entry;
    if (target.kind == VoiceCommands::OpenTarget::Kind::app && target.url.isLocalFile()) {
        std::lock_guard lock(index_->mutex);
        // Called for its side effect: byFile is filled only when the index is built.
        byName();
        if (auto it = index_->byFile.constFind(target.url.toLocalFile()); it != index_->byFile.constEnd())
            entry = *it;
    }
    Workspace::Result result;
    if (target.kind == VoiceCommands::OpenTarget::Kind::app) {
        if (!target.url.isLocalFile())
            return {false, "\"" + target.url.toString() + "\" is not an installed application"};
        // A running application comes forward as it is; only one without a window is started.
        if (entry)
            if (const auto window = ApplicationWindows::windowOf(*entry, desktop(p)))
                if (desktop(p).activate(*window))
                    return {true, {}};
        // Reached when the entry is not indexed, the application has no window, or raising its
        // window failed.
        result = workspace(p).openApplication(target.url.toLocalFile());
    } else {
        const QString scheme = target.url.scheme();
        // The same checks as in website, so a target built elsewhere is also refused unless it is
        // http or https with a host.
        if (!target.url.isValid() || (scheme != u"http" && scheme != u"https") || target.url.host().isEmpty())
            return {false, "only http and https addresses are opened"};
        result = workspace(p).openUrl(target.url);
    }
    return {result.ok, result.error};
}

} // namespace korvel
