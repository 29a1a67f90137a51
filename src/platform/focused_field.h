#pragma once

#include <QString>

#include <optional>

namespace korvel {

// A stretch of text in UTF-16 units: the selection, or the caret when the length is 0.
struct TextRange {
    qsizetype location = 0;
    qsizetype length = 0;
    bool operator==(const TextRange&) const = default;
};

// Accessibility reads of the element that has the keyboard focus in whichever application is in
// front. Every read may fail on its own: the absent values say which.
class FocusedField {
public:
    struct Element {
        std::optional<QString> value;             // the whole text, when the element holds text
        std::optional<QString> selectedText;      // empty when nothing is selected
        std::optional<TextRange> selectedTextRange; // UTF-16 units of value
        std::optional<QString> placeholder;       // the hint an empty field shows
        bool password = false;                    // a password field: nothing is dictated into it
    };

    virtual ~FocusedField() = default;

    // One read of the focused element; absent when no accessible element has the focus.
    virtual std::optional<Element> focusedElement() = 0;

    // Whether the focused element is a password field, from its role alone (cheaper than a whole
    // read where the field holds a long text); absent when no accessible element has the focus.
    virtual std::optional<bool> focusedPassword()
    {
        const std::optional<Element> element = focusedElement();
        return element ? std::optional<bool>(element->password) : std::nullopt;
    }

    // Asks the frontmost application to expose its elements (some do only on request). False when
    // there is no frontmost application or the request failed.
    virtual bool exposeFrontmostApplication() = 0;

    // The process-wide reader of this desktop.
    static FocusedField& system();
};

} // namespace korvel
