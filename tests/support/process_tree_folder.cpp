/*
 * Mirrors one process tree of /proc into a temporary folder of links. refresh reads the parent of
 * every numeric /proc entry, walks the tree outward from the root and links each member that has
 * no link yet, so links from earlier refreshes stay.
 */
#include "tests/support/process_tree_folder.h"

#include "tests/support/temp_home.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMultiMap>
#include <QSet>

namespace korvel::testing {

ProcessTreeFolder::ProcessTreeFolder(qint64 root, bool withRoot)
    : root_(root), withRoot_(withRoot), path_(makeTempDir("proc"))
{
}

int ProcessTreeFolder::refresh()
{
    QMultiMap<qint64, qint64> children;
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        QFile status("/proc/" + entry + "/status");
        if (!number || !status.open(QIODevice::ReadOnly))
            continue;
        // Only the PPid line is read; its value follows the five characters "PPid:". A process
        // that vanishes mid-scan fails to open and is skipped.
        for (QByteArray line = status.readLine(); !line.isEmpty(); line = status.readLine())
            if (line.startsWith("PPid:")) {
                children.insert(line.mid(5).trimmed().toLongLong(), pid);
                break;
            }
    }
    // The list grows while it is walked. For root 100 with child 101 and grandchild 102 it becomes
    // 100, 101, 102, and refresh returns 3, or 2 without the root.
    QList<qint64> tree{root_};
    for (qsizetype i = 0; i < tree.size(); ++i)
        tree += children.values(tree[i]);
    if (!withRoot_)
        tree.removeFirst();
    for (const qint64 pid : tree) {
        const QString link = path_ + "/" + QString::number(pid);
        if (!QFileInfo(link).isSymLink())
            QFile::link("/proc/" + QString::number(pid), link);
    }
    return int(tree.size());
}

} // namespace korvel::testing
