#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <sys/types.h>

namespace korvel {

// The processes of one user in /proc, or in a folder laid out like it (a numbered folder per
// process holding status, cmdline, comm and the exe link). Another user's processes are left
// out: what they were started with is theirs to choose, not a thing to act on.
class ProcessTable {
public:
    explicit ProcessTable(QString root = "/proc", uid_t user = ::getuid());

    // The processes whose real user is this table's user.
    QList<qint64> processes() const;
    // The file name (no folder) of the process's program; empty when it cannot be read.
    QString programOf(qint64 pid) const;
    // The process's arguments, program first; empty when they cannot be read.
    QStringList arguments(qint64 pid) const;
    // Whether the user's process has a shared library whose file name begins with `prefix` mapped
    // ("libQt5Gui.so"); false for another user's process and one that cannot be read.
    bool mapsLibrary(qint64 pid, const QString& prefix) const;

private:
    bool ownedByUser(const QString& folder) const;

    QString root_;
    uid_t user_;
};

} // namespace korvel
