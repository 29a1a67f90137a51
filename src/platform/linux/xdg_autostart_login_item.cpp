/*
 * Turns starting at login on and off by writing or removing an XDG autostart desktop entry.
 * entryPath finds the file from XDG_CONFIG_HOME or the home folder on each call. entryText builds
 * the entry with the executable quoted as a single Exec argument. setEnabled uses both: switching
 * on creates the folder and writes the text atomically, and switching off removes the file.
 * isEnabled only checks that the path leads to a file, and LoginItem::system hands out one
 * process-wide instance that starts this program.
 */
#include "platform/linux/xdg_autostart_login_item.h"

#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "platform/private_paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace korvel {

namespace {

// One argument of an Exec line: quoted, with the characters the quoting reserves escaped, then
// escaped again as a string value; "%" would start a field code.
QString execArgument(const QString& argument)
{
    // Example: the path /opt/a b/100%$x becomes "/opt/a b/100%%\$x" after the loop, then each
    // backslash is doubled so the Exec line reads "/opt/a b/100%%\\$x".
    QString quoted = QStringLiteral("\"");
    for (const QChar c : argument) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            quoted += u'\\';
        if (c == u'%')
            quoted += u'%';
        quoted += c;
    }
    quoted += u'"';
    // Doubling runs after quoting, so it also doubles the backslashes the loop just added; the
    // string value is unescaped once before the Exec quoting is read.
    quoted.replace(QStringLiteral("\\"), QStringLiteral("\\\\"));
    return quoted;
}

} // namespace

XdgAutostartLoginItem::XdgAutostartLoginItem(QString executable) : executable_(std::move(executable)) {}

QString XdgAutostartLoginItem::entryPath()
{
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is invalid and must be ignored, as every desktop does.
    if (config.isEmpty() || QDir::isRelativePath(config))
        config = Paths::home() + QStringLiteral("/.config");
    return config + QStringLiteral("/autostart/korvel.desktop");
}

std::optional<QString> XdgAutostartLoginItem::entryText(const QString& executable)
{
    // A line break would end the Exec line and let the rest be read as further keys, and a NUL
    // cannot be stored, so such a path yields nothing rather than a broken entry.
    for (const QChar c : executable)
        if (c == u'\n' || c == u'\r' || c == u'\0')
            return std::nullopt;
    if (executable.isEmpty())
        return std::nullopt;
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=korvel\n"
                          "Comment=Private, local dictation\n"
                          "Exec=%1\n"
                          "Terminal=false\n"
                          "X-GNOME-Autostart-enabled=true\n")
        .arg(execArgument(executable));
}

bool XdgAutostartLoginItem::isEnabled() { return QFileInfo(entryPath()).isFile(); }

std::optional<QString> XdgAutostartLoginItem::setEnabled(bool on)
{
    const QString path = entryPath();
    // Switching off when there is no entry is a success; a dangling link still counts as an entry
    // and is removed.
    if (!on) {
        const QFileInfo info(path);
        if (!info.exists() && !info.isSymLink())
            return std::nullopt;
        // A folder at the path is reported as a failure rather than removed.
        if (info.isDir() || !QFile::remove(path))
            return QStringLiteral("The autostart entry %1 could not be removed.").arg(path);
        return std::nullopt;
    }

    // An empty executable_ means this program, read at the moment of switching on so the entry
    // names the running binary.
    const QString executable = executable_.isEmpty() ? QCoreApplication::applicationFilePath() : executable_;
    const std::optional<QString> text = entryText(executable);
    if (!text)
        return QStringLiteral("The program's path cannot be written into an autostart entry.");
    // Missing parent folders are made owner-only by PrivatePaths::makeFolder; an existing
    // autostart folder keeps its permissions.
    const QString folder = QFileInfo(path).absolutePath();
    if (!PrivatePaths::makeFolder(folder))
        return QStringLiteral("The folder %1 could not be created.").arg(folder);
    // The entry holds nothing private, and the session manager reads it as it reads any other.
    if (const std::optional<QString> problem = AtomicFile::write(path, text->toUtf8(), 0644))
        return QStringLiteral("The autostart entry %1 could not be written: %2").arg(path, *problem);
    return std::nullopt;
}

// Made on first use with an empty executable, so the entry it writes starts this program.
LoginItem& LoginItem::system()
{
    static XdgAutostartLoginItem item;
    return item;
}

} // namespace korvel
