// The clipboard on a real X server: what Korvel puts there is served to another client that asks
// for the CLIPBOARD selection, as a paste into another application would.
#include "platform/clipboard.h"
#include "platform/linux/x11_display.h"
#include "tests/support/desktop_session.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace korvel {
namespace {

// Asks for the CLIPBOARD selection as UTF-8 from a client of our own and lets the application
// answer; nothing when no answer came.
std::optional<QString> pasteFromAnotherClient(X11Display& other)
{
    Display* d = other.handle();
    const Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    const Atom property = XInternAtom(d, "KORVEL_PASTE", False);
    XConvertSelection(d, clipboard, utf8, property, window, CurrentTime);
    XFlush(d);
    std::optional<QString> pasted;
    QElapsedTimer waited;
    waited.start();
    // Bounded only so a broken clipboard fails instead of hanging; the answer comes at once.
    while (!pasted && waited.elapsed() < 10000) {
        QCoreApplication::processEvents();
        while (XPending(d)) {
            XEvent event;
            XNextEvent(d, &event);
            if (event.type != SelectionNotify)
                continue;
            if (event.xselection.property == None)
                return std::nullopt;
            Atom type = None;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            XGetWindowProperty(d, window, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count, &after, &data);
            pasted = QString::fromUtf8(reinterpret_cast<const char*>(data), int(count));
            if (data)
                XFree(data);
        }
    }
    XDestroyWindow(d, window);
    return pasted;
}

TEST(Clipboard, AnotherClientPastesWhatKorvelCopied)
{
    static testing::XvfbServer server;
    ASSERT_TRUE(server.running() || server.start()) << "Xvfb did not start";
    qputenv("QT_QPA_PLATFORM", "xcb");
    static int argc = 1;
    static char name[] = "test_platform_x11";
    static char* argv[] = {name, nullptr};
    static QGuiApplication app(argc, argv);

    const QString text = QString::fromUtf8("Dictated text, with “quotes” and ünïcode.");
    Clipboard::system().setText(text);
    EXPECT_EQ(Clipboard::system().text(), text);

    const std::shared_ptr<X11Display> other = X11Display::open(server.display());
    ASSERT_TRUE(other);
    EXPECT_NE(XGetSelectionOwner(other->handle(), XInternAtom(other->handle(), "CLIPBOARD", False)), Window(None));
    EXPECT_EQ(pasteFromAnotherClient(*other), text);

    // A second copy replaces the first.
    Clipboard::system().setText("second");
    EXPECT_EQ(pasteFromAnotherClient(*other), QString("second"));
}

} // namespace
} // namespace korvel
