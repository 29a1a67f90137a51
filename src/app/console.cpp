/*
 * Writes results to standard output and diagnostics to standard error. Output lines are flushed
 * one by one, and error text is written through the raw descriptor after flushing standard output,
 * so the two streams keep their order.
 */
#include "app/console.h"

#include <cstdio>

#include <unistd.h>

namespace korvel::Console {

void printLine(const QString& line)
{
    const QByteArray bytes = (line + '\n').toUtf8();
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

void writeError(const QString& text)
{
    std::fflush(stdout); // keep results printed before an error in front of it
    const QByteArray bytes = text.toUtf8();
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        // write() may take fewer bytes than asked, so the loop advances past what was written and
        // retries the rest.
        ssize_t n = ::write(STDERR_FILENO, data, std::size_t(left));
        // On an error or a zero-byte write the rest of the text is dropped silently.
        if (n <= 0)
            return;
        data += n;
        left -= n;
    }
}

void reportError(const QString& description) { writeError("error: " + description + "\n"); }

} // namespace korvel::Console
