#pragma once

#include <QString>

namespace korvel::testing {

// A tmpfs of a few kilobytes mounted over a folder, so that a test can fill the disk: the folder
// is made when missing and the mount goes with the object. Mounting needs root (or a user and
// mount namespace of the test's own); mounted() is false when it was refused.
class SmallTmpfs {
public:
    SmallTmpfs(const QString& folder, qint64 bytes);
    ~SmallTmpfs();
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;

    bool mounted() const { return mounted_; }
    QString error() const { return error_; }
    QString folder() const { return folder_; }

private:
    QString folder_;
    bool mounted_ = false;
    QString error_;
};

} // namespace korvel::testing
