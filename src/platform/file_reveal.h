#pragma once

#include <QString>

namespace korvel {

// Shows a file selected in a window of the desktop's file manager.
class FileReveal {
public:
    virtual ~FileReveal() = default;
    // False when neither the file manager nor a folder opener showed it.
    virtual bool reveal(const QString& path) = 0;

    // The desktop's own: org.freedesktop.FileManager1 over the session bus, else xdg-open on the
    // file's folder.
    static FileReveal& system();
};

} // namespace korvel
