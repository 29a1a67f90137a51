#pragma once

// "--pill-screen": prints the name of the screen the word pill would appear on, or "none".
namespace korvel::PillScreenMode {

int run(int index);

} // namespace korvel::PillScreenMode
