// A window with one focused text field, for typing and accessibility tests on a real X server.
// It answers one command per line on standard input with one line on standard output:
//   state                      -> STATE {"text":..., "cursor":n, "anchor":n, "focus":bool}
//   set {"text":..., "cursor":n, "anchor":n}  -> OK   (positions in UTF-16 units; default: the end)
//   focus                      -> OK   (asks for the keyboard focus again)
//   quit                       -> the program ends
// Options: --multiline (a plain-text editor instead of a one-line field), --text TEXT,
// --cursor N, --placeholder TEXT, --password (a password field). "READY" is printed once the field has the focus.
#include <QApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSocketNotifier>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>
#include <optional>
#include <string>
#include <unistd.h>

namespace {

// Wraps whichever editor main creates: exactly one of the two pointers is set, and widget()
// returns the one that is.
struct Field {
    QLineEdit* line = nullptr;
    QPlainTextEdit* text = nullptr;

    QWidget* widget() const { return line ? static_cast<QWidget*>(line) : text; }

    QJsonObject state() const
    {
        QJsonObject o;
        if (line) {
            o["text"] = line->text();
            const int cursor = line->cursorPosition();
            int anchor = cursor;
            // QLineEdit reports a selection as start and end, not as an anchor, so the anchor is
            // the end the cursor is not on. For example, with 2..5 selected and the cursor at 2,
            // the anchor is 5.
            if (line->hasSelectedText()) {
                const int start = line->selectionStart();
                const int end = line->selectionEnd();
                anchor = cursor == start ? end : start;
            }
            o["cursor"] = cursor;
            o["anchor"] = anchor;
        } else {
            o["text"] = text->toPlainText();
            const QTextCursor c = text->textCursor();
            o["cursor"] = c.position();
            o["anchor"] = c.anchor();
        }
        // Focus counts only when the widget has focus and its window is also the active one.
        o["focus"] = widget()->hasFocus() && widget()->window()->isActiveWindow();
        return o;
    }

    void set(const QJsonObject& o)
    {
        // A missing "text" reads as an empty string, so a set with no text clears the field.
        const QString value = o["text"].toString();
        const int end = int(value.size());
        // Defaults put the cursor at the end and give no selection. For example, text "abc" alone
        // gives cursor 3 and anchor 3.
        const int cursor = o.contains("cursor") ? o["cursor"].toInt() : end;
        const int anchor = o.contains("anchor") ? o["anchor"].toInt() : cursor;
        if (line) {
            line->setText(value);
            // setSelection takes a start and a signed length, and a negative length selects
            // backwards. Anchor 4 with cursor 1 gives setSelection(4, -3), which leaves the cursor
            // at 1.
            if (anchor != cursor)
                line->setSelection(anchor, cursor - anchor);
            else
                line->setCursorPosition(cursor);
        } else {
            text->setPlainText(value);
            QTextCursor c = text->textCursor();
            // The anchor is placed first, then the cursor moves with KeepAnchor, so the range
            // between them is selected with the cursor at its end.
            c.setPosition(anchor);
            c.setPosition(cursor, QTextCursor::KeepAnchor);
            text->setTextCursor(c);
        }
    }
};

void reply(const QByteArray& line)
{
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    // The flush sends each reply down the pipe at once rather than leaving it in stdio's buffer.
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    auto option = [&](const QString& name) {
        const qsizetype i = args.indexOf(name);
        // Returns the argument that follows the flag, or nothing when the flag is absent or is the
        // last argument.
        return i >= 0 && i + 1 < args.size() ? std::optional<QString>(args[i + 1]) : std::nullopt;
    };

    QWidget window;
    window.setWindowTitle("field");
    auto* layout = new QVBoxLayout(&window);
    Field field;
    if (args.contains("--multiline")) {
        field.text = new QPlainTextEdit;
        field.text->setAccessibleName("body");
        if (auto p = option("--placeholder"))
            field.text->setPlaceholderText(*p);
        layout->addWidget(field.text);
    } else {
        field.line = new QLineEdit;
        field.line->setAccessibleName("field");
        if (auto p = option("--placeholder"))
            field.line->setPlaceholderText(*p);
        if (args.contains("--password"))
            field.line->setEchoMode(QLineEdit::Password);
        layout->addWidget(field.line);
    }
    QJsonObject initial{{"text", option("--text").value_or(QString())}};
    if (auto c = option("--cursor"))
        initial["cursor"] = c->toInt();
    // This runs even without --text, so --cursor alone still positions the cursor in an empty
    // field.
    field.set(initial);

    window.resize(600, field.line ? 60 : 300);
    window.move(50, 50);
    window.show();
    auto takeFocus = [&] {
        window.activateWindow();
        window.raise();
        field.widget()->setFocus();
    };
    // Focus may not arrive at once under the window manager, which is why readiness is polled
    // below rather than assumed here.
    takeFocus();

    // Tell the driver once the field can receive keys.
    QTimer readyPoll;
    readyPoll.setInterval(10);
    QObject::connect(&readyPoll, &QTimer::timeout, [&] {
        if (field.state()["focus"].toBool()) {
            readyPoll.stop();
            // The window id follows READY in decimal.
            reply("READY " + QByteArray::number(qulonglong(window.winId())));
        }
    });
    readyPoll.start();

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    std::string pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[4096];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        // End of input or a read error ends the program.
        if (n <= 0) {
            app.quit();
            return;
        }
        pending.append(buffer, size_t(n));
        // One read may hold several commands or only part of one. Complete lines are handled in
        // order, and any unfinished tail waits in pending for the next read.
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
            const QByteArray command = QByteArray::fromStdString(pending.substr(0, end)).trimmed();
            pending.erase(0, end + 1);
            if (command == "state") {
                reply("STATE " + QJsonDocument(field.state()).toJson(QJsonDocument::Compact));
            } else if (command.startsWith("set ")) {
                // Malformed JSON yields an empty object, which empties the field and puts the
                // cursor at 0. The reply is still OK.
                field.set(QJsonDocument::fromJson(command.mid(4)).object());
                reply("OK");
            } else if (command == "focus") {
                takeFocus();
                reply("OK");
            } else if (command == "quit") {
                // Quit sends no reply.
                app.quit();
            } else {
                reply("ERROR unknown command");
            }
        }
    });
    return app.exec();
}
