#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace korvel::testing {

// What a standard WAV reader (python3's `wave` module, strict about the header's sizes) makes of
// a file: the seconds of audio it reads. Nothing when it rejects the file.
std::optional<double> standardReaderSeconds(const QString& path);
// The same for several files at once (one interpreter start), in their order.
std::vector<std::optional<double>> standardReaderSeconds(const QStringList& paths);

} // namespace korvel::testing
