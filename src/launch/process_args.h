#pragma once

#include <QStringList>

namespace korvel {

// The process arguments exactly as given, captured once when the entry starts.
const QStringList& args();
void captureArgs(int argc, char** argv);

} // namespace korvel
