/*
 * Keeps argv as a QStringList decoded from the local 8-bit encoding, filled by the first
 * captureArgs call.
 */
#include "launch/process_args.h"

namespace korvel {

namespace {
QStringList& storage()
{
    static QStringList list;
    return list;
}
bool captured = false;
} // namespace

const QStringList& args() { return storage(); }

void captureArgs(int argc, char** argv)
{
    if (captured)
        return;
    captured = true;
    for (int i = 0; i < argc; ++i)
        storage().append(QString::fromLocal8Bit(argv[i]));
}

} // namespace korvel
