#pragma once

namespace korvel::PillMode {

// Renders the spoken words given after the option as the pill would show them: the browser
// action (if any), the tokens, and the selection (if any). Returns 0.
int run(int index);

} // namespace korvel::PillMode
