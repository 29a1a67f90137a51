#pragma once

#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace korvel::testing {

// A child process that goes down with the test: stopped by pid when its owner goes, and sent
// SIGTERM by the kernel if the test process dies first.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess() { stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool start(const QString& program, const QStringList& arguments,
               const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment());
    void stop();
    bool running() const { return process_ && process_->state() == QProcess::Running; }
    // The next line of standard output, without its line feed; absent after the timeout.
    std::optional<QByteArray> readLine(std::chrono::milliseconds timeout);
    void writeLine(const QByteArray& line);
    QByteArray standardError();
    QProcess* process() const { return process_.get(); }

private:
    std::unique_ptr<QProcess> process_;
};

// A private X server on a free display number, for the lifetime of the object.
class XvfbServer {
public:
    // Starts the server and points DISPLAY at it for this process and its children.
    bool start();
    QString display() const { return display_; }
    bool running() const { return process_.running(); }

private:
    ChildProcess process_;
    QString display_;
};

// A private session bus with the accessibility bus on it, so that toolkits publish their widgets
// where the tests read them. Sets DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR for this process
// and its children.
class AccessibilityBuses {
public:
    ~AccessibilityBuses();
    bool start(const QString& folder);

private:
    ChildProcess sessionBus_;
    ChildProcess launcher_;
};

// A private X server with the accessibility buses on it, started once for a whole test program and
// kept until it ends: the accessibility library connects to one bus for the life of a process, so
// every suite of a program that reads fields must use the same one. Null when it could not start.
struct AccessibleDesktop {
    XvfbServer server;
    AccessibilityBuses buses;
    static AccessibleDesktop* shared();
};

// A window with one text field that has the keyboard focus (tools/field_app for Qt,
// tools/field_app/gtk_field.py for GTK), driven over its standard input and output.
class FieldWindow {
public:
    enum class Toolkit { qt, gtk };
    struct Options {
        Toolkit toolkit = Toolkit::qt;
        bool multiline = false;
        QString text;
        std::optional<int> cursor; // UTF-16 units (code points for GTK); the end by default
        bool accessible = true;    // whether a Qt field publishes itself without being asked
        bool password = false;     // a password field (its characters hidden, its role "password text")
        bool passwordBelow = false; // GTK only: a password field below this one, which Tab reaches

        Options& gtk() { toolkit = Toolkit::gtk; return *this; }
        Options& editor() { multiline = true; return *this; }
        Options& secret() { password = true; return *this; }
        Options& withPasswordBelow() { passwordBelow = true; return *this; }
        Options& holding(const QString& initial, std::optional<int> caret = std::nullopt)
        {
            text = initial;
            cursor = caret;
            return *this;
        }
    };
    struct State {
        QString text;
        int cursor = 0;
        int anchor = 0;
        bool focus = false;
        QString below;           // the password field below, with passwordBelow
        bool belowFocus = false;
    };

    bool start(const Options& options);
    std::optional<State> state();
    bool set(const QString& text, std::optional<int> cursor = std::nullopt, std::optional<int> anchor = std::nullopt);
    // Polls until the field's state passes the test (keys arrive asynchronously); the last state seen.
    std::optional<State> waitFor(const std::function<bool(const State&)>& done,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(5));
    std::optional<State> waitForText(const QString& text, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    QByteArray standardError() { return process_.standardError(); }
    // The field's process, for a test that stalls it (SIGSTOP) to play a busy application.
    qint64 processId() const { return process_.process() ? process_.process()->processId() : 0; }

private:
    std::optional<QByteArray> request(const QByteArray& command);
    ChildProcess process_;
};

} // namespace korvel::testing
