/*
 * Finds the user's home folder and the Library-style folders under it where the program keeps
 * logs, recordings, support data and preferences. Each folder is derived from home() on every
 * call, so a change of HOME takes effect at once.
 */
#include "platform/paths.h"

#include <QFile>

#include <cerrno>

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace korvel::Paths {

namespace {

// Without HOME (a service, `env -i`) the account's own home; never the root of the file system.
QString accountHome()
{
    // sysconf can give -1 when it sets no limit, and 16384 bytes are tried then; the buffer
    // doubles each time getpwuid_r reports ERANGE.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(std::size_t(size > 0 ? size : 16384));
    struct passwd entry {};
    struct passwd* found = nullptr;
    while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    // No entry, or a home that is not an absolute path, yields empty rather than a relative
    // folder.
    if (!found || !found->pw_dir || found->pw_dir[0] != '/')
        return {};
    return QFile::decodeName(found->pw_dir);
}

} // namespace

QString home()
{
    const QByteArray env = qgetenv("HOME");
    // An empty HOME counts as unset.
    return env.isEmpty() ? accountHome() : QFile::decodeName(env);
}

QString logsFolder() { return home() + "/Library/Logs"; }

QString recordingsFolder() { return logsFolder() + "/Korvel"; }

QString supportFolder() { return home() + "/Library/Application Support/Korvel"; }

QString preferencesFolder() { return home() + "/Library/Preferences"; }

} // namespace korvel::Paths
