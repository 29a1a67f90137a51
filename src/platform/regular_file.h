#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

#include <sys/types.h>

// Reading a store or a log that may turn out to be anything but a plain file: a named pipe would
// block the open until some writer came, and a device may act on being opened, so neither is ever
// opened; a link is followed only when the caller allows it.
namespace korvel::RegularFile {

struct Contents {
    enum class Outcome { read, missing, notRegular, failed };
    Outcome outcome = Outcome::missing;
    QByteArray data;
    // notRegular: what is there ("a named pipe", "a link"); failed: why ("Permission denied").
    QString reason;
};

// The whole file. Nothing at the path (a dangling link, a file where a folder of the path should
// be) is `missing`.
Contents read(const QString& path, bool followLinks = true);

// What stands at the path when it is something other than a regular file, looked at without
// following a link: "a named pipe", "a socket", "a folder", "a device". Nothing for a regular
// file, a link or no file at all.
std::optional<QString> otherKind(const QString& path);

// "a named pipe" and so on for a file type; "a regular file" for one.
QString kindName(mode_t mode);

} // namespace korvel::RegularFile
