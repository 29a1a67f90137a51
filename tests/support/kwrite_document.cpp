#include "tests/support/kwrite_document.h"

#include "platform/linux/x11_display.h"
#include "tests/support/pump_until.h"
#include "tests/support/temp_home.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace korvel::testing {

using namespace std::chrono_literals;

namespace {

QString xdotool(const QStringList& arguments)
{
    QProcess process;
    process.start("xdotool", arguments);
    if (!process.waitForFinished(5000) || process.exitCode() != 0)
        return {};
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

} // namespace

QString activeWindow() { return xdotool({"getactivewindow"}); }

KWriteDocument::KWriteDocument() = default;
KWriteDocument::~KWriteDocument() { process_.stop(); }

bool KWriteDocument::start(const QString& folder, const QString& text, bool keepSpaces)
{
    keyboard_ = X11Display::open();
    if (!keyboard_ || !keyboard_->hasXTest())
        return false;
    path_ = folder + "/document.txt";
    QFile document(path_);
    if (!document.open(QIODevice::WriteOnly | QIODevice::Truncate) || document.write(text.toUtf8()) != text.toUtf8().size())
        return false;
    document.close();
    const QString home = makeTempDir("kwrite-home");
    if (keepSpaces) {
        QDir().mkpath(home + "/.config");
        QFile settings(home + "/.config/kwriterc");
        if (!settings.open(QIODevice::WriteOnly) || settings.write("[KTextEditor Document]\nRemove Spaces=0\n") < 0)
            return false;
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "xcb");
    environment.insert("HOME", home);
    environment.remove("QT_ACCESSIBILITY");
    if (!process_.start("kwrite", {path_}, environment))
        return false;
    // Its window, active.
    if (!pumpUntil([&] {
            window_ = xdotool({"search", "--onlyvisible", "--name", "document\\.txt"}).section('\n', 0, 0);
            return !window_.isEmpty() && activeWindow() == window_;
        }, 30s))
        return false;
    // The caret at the end; keys reach the document once a typed probe is saved.
    key(XK_Control_L, true);
    tap(XK_End);
    key(XK_Control_L, false);
    tap(XK_z);
    if (save(text + "z") != text + "z")
        return false;
    tap(XK_BackSpace);
    return save(text) == text;
}

bool KWriteDocument::menuOpen() const
{
    const QString pid = QString::number(process_.process() ? process_.process()->processId() : 0);
    return xdotool({"search", "--onlyvisible", "--pid", pid, ""}).split('\n', Qt::SkipEmptyParts).size() > 1;
}

QString KWriteDocument::read() const
{
    QFile file(path_);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QString text = QString::fromUtf8(file.readAll());
    // The editor ends a saved file with a line feed of its own.
    if (text.endsWith('\n'))
        text.chop(1);
    return text;
}

QString KWriteDocument::save(const QString& expected, std::chrono::milliseconds timeout)
{
    // Ctrl+S again every second until the file holds the text: keys still on their way to the
    // editor when it saved are in the next save.
    QString text;
    QDeadlineTimer deadline(timeout);
    do {
        key(XK_Control_L, true);
        tap(XK_s);
        key(XK_Control_L, false);
        if (pumpUntil([&] { return (text = read()) == expected; }, std::chrono::seconds(1)))
            break;
    } while (!deadline.hasExpired());
    return text;
}

void KWriteDocument::key(unsigned long keysym, bool down)
{
    Display* d = keyboard_->handle();
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, KeySym(keysym)), down, 0);
    // Handled before the call returns: keys a test sends on another connection come after it.
    keyboard_->sync();
}

void KWriteDocument::tap(unsigned long keysym)
{
    key(keysym, true);
    key(keysym, false);
}

void KWriteDocument::type(const QString& latin)
{
    for (QChar c : latin)
        tap(c.unicode());
}

} // namespace korvel::testing
