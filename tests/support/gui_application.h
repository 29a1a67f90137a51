#pragma once

namespace korvel::testing {

// Makes sure the test program has a QApplication (one for the whole program, on the offscreen
// platform unless QT_QPA_PLATFORM says otherwise), for tests that need windows or pixmaps.
void ensureGuiApplication();

} // namespace korvel::testing
