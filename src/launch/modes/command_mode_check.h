#pragma once

// "--command-mode": how each phrase would be understood as a command-mode instruction, on the
// imagined field text of the environment variable FIELD. Nothing is typed, opened or sent.
namespace korvel::CommandModeCheck {

int run(int index);

} // namespace korvel::CommandModeCheck
