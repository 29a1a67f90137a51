#pragma once

#include <QString>

namespace korvel::testing {

// A folder laid out like /proc that holds only one process and its descendants, as links to
// their entries in /proc: a ProcessTable on it sees a test's own processes, real ones, and none
// of the others on the machine (another test's browser must not answer for this one's).
class ProcessTreeFolder {
public:
    // With `withRoot` false only the descendants are there, as for a browser whose own entry
    // cannot be read.
    explicit ProcessTreeFolder(qint64 root, bool withRoot = true);

    QString path() const { return path_; }
    // Links the entries of the root and of its descendants running now (a browser starts its
    // helpers as it goes); the number of processes linked.
    int refresh();

private:
    qint64 root_;
    bool withRoot_;
    QString path_;
};

} // namespace korvel::testing
