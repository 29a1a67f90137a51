#pragma once

#include <QString>

#include <optional>

namespace korvel {

// The desktop's general clipboard, holding plain text. A dictation that may not type goes here.
class Clipboard {
public:
    virtual ~Clipboard() = default;

    // Clears the clipboard and puts the text on it as plain text.
    virtual void setText(const QString& text) = 0;
    // The plain text on the clipboard; none when it holds no text.
    virtual std::optional<QString> text() const = 0;

    // The process-wide clipboard of this desktop (needs the GUI application to exist).
    static Clipboard& system();
};

} // namespace korvel
