#pragma once

#include "platform/focused_field.h"

#include <QString>

#include <optional>

namespace korvel {

// How much of a stream of typed text a field has taken in, judged from reads of its text and
// caret: once the field shows a character, it has read the key that typed it with the keymap it
// had then, so the key may be bound to something else.
class TypedFieldProgress {
public:
    // Starts a stream at this read of the field, when it shows that `before` (text typed just
    // before, which this read must already hold in front of the caret) and `sent` (the stream's text
    // sent so far) have all arrived. False, and no stream, when the read does not show that.
    bool begin(const std::optional<FocusedField::Element>& read, const QString& before, const QString& sent);
    void end();
    bool tracking() const { return tracking_; }

    void append(const QString& text) { sent_ += text; }
    const QString& sent() const { return sent_; }

    // The UTF-16 units of the stream that this read shows in the field (0 up to sent().size());
    // absent when the read fails or shows a text the stream does not explain (the user typed or
    // clicked, the focus moved).
    std::optional<qsizetype> arrived(const std::optional<FocusedField::Element>& read) const;

private:
    bool tracking_ = false;
    QString prefix_; // the text before the stream
    QString suffix_; // the text after it
    QString sent_;
};

} // namespace korvel
