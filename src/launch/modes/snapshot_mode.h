#pragma once

namespace korvel::SnapshotMode {

// Shows the Command Center and writes each pane, in sidebar order, as "<title>.png" into the folder
// given after the option; "--dark" or "--light" anywhere among the arguments chooses the
// appearance (light when both). The folder is never created. Returns 0.
int run(int index);

} // namespace korvel::SnapshotMode
