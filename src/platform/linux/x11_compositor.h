#pragma once

// Whether a compositing manager runs on the X display (it owns the _NET_WM_CM_S<screen>
// selection); without one, translucent windows show black where they should be clear.
namespace korvel::X11Compositor {

bool running();

} // namespace korvel::X11Compositor
