/*
 * Lists the launchable applications a desktop shows by scanning XDG application folders for
 * desktop entries. applications walks the folders in order of precedence, turns each file's path
 * relative to its folder into an id, keeps only the first file per id, and reads each with parse,
 * which looks only at the [Desktop Entry] group. Entries that are hidden, marked NoDisplay, not of
 * type Application, unnamed, or whose TryExec program is missing are dropped, but their id still
 * blocks lower folders. The folder list is either fixed at construction or read from the
 * environment on every call.
 */
#include "platform/linux/xdg_desktop_entries.h"

#include "platform/paths.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStandardPaths>

#include <algorithm>

namespace korvel {

namespace {

// Undoes the escapes \s, \n, \t and \r; any other escaped character stands for itself, and a lone
// trailing backslash is kept. Example: a\sb\\c becomes "a b\c".
QString unescape(QStringView value)
{
    QString out;
    out.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        if (value[i] != u'\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        const QChar next = value[++i];
        if (next == u's')
            out += u' ';
        else if (next == u'n')
            out += u'\n';
        else if (next == u't')
            out += u'\t';
        else if (next == u'r')
            out += u'\r';
        else
            out += next;
    }
    return out;
}

// Only "true" or "1", after trimming, count as true; "True" or "yes" are false.
bool isTrue(const QString& value) { return value.trimmed() == u"true" || value.trimmed() == u"1"; }

// Whether the program a TryExec key names can be run: an absolute path that is executable, or a
// name found on PATH.
bool programExists(const QString& program)
{
    // No TryExec key means there is nothing to check, so the entry stays.
    if (program.isEmpty())
        return true;
    if (QDir::isAbsolutePath(program)) {
        const QFileInfo info(program);
        return info.isFile() && info.isExecutable();
    }
    return !QStandardPaths::findExecutable(program).isEmpty();
}

// Splits a colon-separated list such as XDG_DATA_DIRS, dropping empty and relative parts and
// normalizing the rest: "/usr/share/:rel::/opt" gives /usr/share and /opt.
QStringList splitPaths(const QString& value)
{
    QStringList out;
    for (const QString& part : value.split(u':', Qt::SkipEmptyParts))
        if (QDir::isAbsolutePath(part))
            out.push_back(QDir::cleanPath(part));
    return out;
}

// The file name of the program an Exec value starts: its first word (quoted or not), past an
// `env` and its VAR=value settings.
QString execProgram(const QString& exec)
{
    // Words are split at unquoted whitespace; double quotes group characters and can make an empty
    // word, and inside them a backslash takes the next character literally.
    QStringList words;
    QString word;
    bool quoted = false, inWord = false;
    for (qsizetype i = 0; i < exec.size(); ++i) {
        const QChar c = exec[i];
        if (quoted && c == u'\\' && i + 1 < exec.size()) {
            word += exec[++i];
        } else if (c == u'"') {
            quoted = !quoted;
            inWord = true;
        } else if (!quoted && c.isSpace()) {
            if (inWord)
                words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord)
        words.push_back(word);
    // Past env, VAR=value settings and options are skipped, and -u, --unset and -C also skip their
    // value word. Example: env -u X LANG=C /usr/bin/foo %U gives foo.
    qsizetype first = 0;
    if (first < words.size() && QFileInfo(words[first]).fileName() == u"env") {
        ++first;
        while (first < words.size() && (words[first].contains(u'=') || words[first].startsWith(u'-')))
            first += words[first] == u"-u" || words[first] == u"--unset" || words[first] == u"-C" ? 2 : 1;
    }
    // Only the file name is kept, so an absolute path and a bare name compare alike; an empty
    // string comes back when no word remains.
    return first < words.size() ? QFileInfo(words[first]).fileName() : QString();
}

} // namespace

XdgDesktopEntries::XdgDesktopEntries() = default;

XdgDesktopEntries::XdgDesktopEntries(QStringList folders) : folders_(std::move(folders)) {}

// An unset or relative XDG_DATA_HOME falls back to ~/.local/share, and an XDG_DATA_DIRS with no
// absolute part falls back to /usr/local/share and /usr/share; the user's folder comes first so
// its entries override system ones.
QStringList XdgDesktopEntries::environmentFolders()
{
    QString dataHome = qEnvironmentVariable("XDG_DATA_HOME");
    if (!QDir::isAbsolutePath(dataHome))
        dataHome = Paths::home() + "/.local/share";
    QStringList dataDirs = splitPaths(qEnvironmentVariable("XDG_DATA_DIRS"));
    if (dataDirs.isEmpty())
        dataDirs = {"/usr/local/share", "/usr/share"};
    QStringList folders{QDir::cleanPath(dataHome) + "/applications"};
    for (const QString& dir : dataDirs)
        folders.push_back(dir + "/applications");
    // Sandboxed applications export their entries here; desktops usually add these to
    // XDG_DATA_DIRS, but a session that was started otherwise should still find them.
    folders.push_back(QDir::cleanPath(dataHome) + "/flatpak/exports/share/applications");
    folders.push_back("/var/lib/flatpak/exports/share/applications");
    folders.push_back("/var/lib/snapd/desktop/applications");
    // removeDuplicates keeps the first occurrence, so a folder named both in XDG_DATA_DIRS and in
    // the fixed list keeps its earlier place.
    folders.removeDuplicates();
    return folders;
}

std::optional<XdgDesktopEntries::Parsed> XdgDesktopEntries::parse(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n');
    Parsed parsed;
    parsed.entry.path = path;
    bool inGroup = false;
    bool sawGroup = false;
    // Blank lines and # comments are skipped before any group check, so only a header line can
    // decide the group.
    for (const QString& raw : lines) {
        const QString line = raw.trimmed();
        if (line.isEmpty() || line.startsWith(u'#'))
            continue;
        // Reading stops at the second group header, or at once when the first group is not
        // [Desktop Entry]; keys before any header are ignored.
        if (line.startsWith(u'[')) {
            if (sawGroup && inGroup)
                break; // only the first group counts, and it must be [Desktop Entry]
            inGroup = line == u"[Desktop Entry]";
            sawGroup = true;
            if (!inGroup)
                break;
            continue;
        }
        if (!inGroup)
            continue;
        const qsizetype equals = line.indexOf(u'=');
        // A line without "=", or one that starts with it, has no key and is skipped.
        if (equals <= 0)
            continue;
        const QString key = line.left(equals).trimmed();
        const QString value = unescape(QStringView(line).mid(equals + 1).trimmed());
        // The first Name wins while other keys keep their last value; localized keys such as
        // Name[de] do not match and are ignored.
        if (key == u"Name" && parsed.entry.name.isEmpty())
            parsed.entry.name = value;
        else if (key == u"Type")
            parsed.type = value;
        else if (key == u"Hidden")
            parsed.hidden = isTrue(value);
        else if (key == u"NoDisplay")
            parsed.noDisplay = isTrue(value);
        else if (key == u"TryExec")
            parsed.tryExec = value;
        else if (key == u"StartupWMClass")
            parsed.entry.startupWmClass = value;
        else if (key == u"Exec")
            parsed.entry.program = execProgram(value);
    }
    // A file with no group, or whose first group is not [Desktop Entry], is not a desktop entry.
    if (!sawGroup || !inGroup)
        return std::nullopt;
    return parsed;
}

QList<DesktopEntry> XdgDesktopEntries::applications()
{
    const QStringList folders = folders_ ? *folders_ : environmentFolders();
    QList<DesktopEntry> out;
    QSet<QString> seen; // an id that a folder of higher precedence has, even a hidden one, is taken
    for (const QString& folder : folders) {
        const QDir root(folder);
        if (!root.exists())
            continue;
        QStringList relative;
        // Subfolders are searched too, and the list is sorted so the result does not depend on the
        // order the directory returns files.
        QDirIterator it(folder, {"*.desktop"}, QDir::Files | QDir::Readable, QDirIterator::Subdirectories);
        while (it.hasNext())
            relative.push_back(root.relativeFilePath(it.next()));
        std::sort(relative.begin(), relative.end());
        for (const QString& name : relative) {
            // The id is the path relative to the folder without .desktop, with slashes turned into
            // dashes: kde/okular.desktop gives kde-okular.
            QString id = name.chopped(int(sizeof(".desktop") - 1));
            id.replace(u'/', u'-');
            if (seen.contains(id))
                continue;
            // The id is taken before parsing, so an unreadable or hidden entry still hides a file
            // with the same id in a lower folder.
            seen.insert(id);
            const std::optional<Parsed> parsed = parse(root.filePath(name));
            if (!parsed || parsed->hidden || parsed->noDisplay || parsed->type != u"Application"
                || parsed->entry.name.isEmpty() || !programExists(parsed->tryExec))
                continue;
            DesktopEntry entry = parsed->entry;
            entry.id = id;
            out.push_back(entry);
        }
    }
    return out;
}

// One process-wide instance that reads the environment on each call.
DesktopEntries& DesktopEntries::system()
{
    static XdgDesktopEntries entries;
    return entries;
}

} // namespace korvel
