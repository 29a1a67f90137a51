#pragma once

#include <QString>

namespace korvel::testing {

// A small tmpfs mounted on a new folder, for the disk faults a user meets: a full disk and a file
// system that turns read-only. Needs the right to mount (root); mounted() says whether it got it.
// Unmounted when it goes.
class SmallDisk {
public:
    explicit SmallDisk(const QString& folder, int megabytes = 4);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    // Why the mount was refused.
    QString error() const { return error_; }
    QString path() const { return folder_; }

    // Takes every free byte with one filler file (files can still be created, not written).
    bool fill();
    // Gives the filler's bytes back.
    void makeRoom();
    bool setReadOnly(bool readOnly);

private:
    QString folder_;
    QString filler_;
    bool mounted_ = false;
    QString error_;
};

} // namespace korvel::testing
