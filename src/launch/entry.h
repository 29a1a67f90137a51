#pragma once

#include "launch/developer_modes.h"

#include <QStringList>

#include <optional>

namespace korvel::Entry {

// Tests the options of the developer modes in their fixed order, each by its first occurrence in the list
// (the process arguments); runs the first whose arguments are present and returns its exit
// status, or nothing when the application is to start.
std::optional<int> dispatch(const QStringList& list, const DeveloperModes& modes);

// Carry-over, settings defaults, the application and its event loop.
int launchApplication(int argc, char** argv);

int main(int argc, char** argv);

} // namespace korvel::Entry
