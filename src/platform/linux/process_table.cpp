/*
 * Lists one user's processes from a /proc-style folder and reads each process's program name,
 * arguments and mapped libraries. processes() and mapsLibrary() filter through ownedByUser, which
 * reads the real user id from the status file, while programOf() and arguments() read the files of
 * any pid. A file that cannot be read gives an empty or false answer rather than an error.
 */
#include "platform/linux/process_table.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

namespace korvel {

ProcessTable::ProcessTable(QString root, uid_t user) : root_(std::move(root)), user_(user) {}

bool ProcessTable::ownedByUser(const QString& folder) const
{
    // "Uid:" lists the real, effective, saved and file-system user; the real one started it.
    QFile status(folder + "/status");
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (QByteArray line = status.readLine(); !line.isEmpty(); line = status.readLine()) {
        if (!line.startsWith("Uid:"))
            continue;
        // simplified() turns tabs into single spaces, so "Uid:\t1000\t1000\t1000\t1000" gives
        // "1000" as the first field.
        const QList<QByteArray> fields = line.mid(4).simplified().split(' ');
        bool ok = false;
        const qulonglong real = fields.value(0).toULongLong(&ok);
        return ok && real == qulonglong(user_);
    }
    return false;
}

QList<qint64> ProcessTable::processes() const
{
    QList<qint64> out;
    for (const QString& entry : QDir(root_).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        // Entries that are not numbers, such as "self", are skipped.
        const qint64 pid = entry.toLongLong(&number);
        if (number && pid > 0 && ownedByUser(root_ + "/" + entry))
            out.push_back(pid);
    }
    return out;
}

QString ProcessTable::programOf(qint64 pid) const
{
    const QString base = root_ + "/" + QString::number(pid);
    QString exe = QFileInfo(base + "/exe").symLinkTarget();
    if (!exe.isEmpty())
        return QFileInfo(exe.remove(" (deleted)")).fileName();
    QFile comm(base + "/comm");
    if (comm.open(QIODevice::ReadOnly))
        return QString::fromUtf8(comm.readAll()).trimmed();
    return {};
}

QStringList ProcessTable::arguments(qint64 pid) const
{
    QFile file(root_ + "/" + QString::number(pid) + "/cmdline");
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList arguments;
    // Each argument is decoded with the locale's file-name encoding, the same way paths are.
    for (const QByteArray& argument : file.readAll().split('\0'))
        arguments.push_back(QFile::decodeName(argument));
    if (!arguments.isEmpty() && arguments.last().isEmpty())
        arguments.removeLast(); // the list ends in a zero byte
    return arguments;
}

bool ProcessTable::mapsLibrary(qint64 pid, const QString& prefix) const
{
    const QString base = root_ + "/" + QString::number(pid);
    if (pid <= 0 || !ownedByUser(base))
        return false;
    QFile maps(base + "/maps");
    if (!maps.open(QIODevice::ReadOnly))
        return false;
    const QByteArray name = "/" + QFile::encodeName(prefix);
    for (QByteArray line = maps.readLine(); !line.isEmpty(); line = maps.readLine()) {
        // The path is the last field; only its file name is compared.
        const qsizetype slash = line.lastIndexOf('/');
        if (slash >= 0 && line.mid(slash).startsWith(name))
            return true;
    }
    return false;
}

} // namespace korvel
