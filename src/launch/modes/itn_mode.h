#pragma once

namespace korvel::ItnMode {

// Prints "<phrase>  ->  <digits>" for every argument after the option; returns 0.
int run(int index);

} // namespace korvel::ItnMode
