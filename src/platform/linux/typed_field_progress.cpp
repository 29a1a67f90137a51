/*
 * begin splits the field's text at the stream's start into a prefix and a suffix and stores the
 * text sent so far, which append extends. arrived explains a later read as prefix + the first
 * units of sent + suffix, with the caret after those units. begin has to succeed before arrived
 * gives any count, and end clears everything.
 */
#include "platform/linux/typed_field_progress.h"

namespace korvel {

bool TypedFieldProgress::begin(const std::optional<FocusedField::Element>& read, const QString& before, const QString& sent)
{
    end();
    if (!read || !read->value || !read->selectedTextRange)
        return false;
    const QString& value = *read->value;
    const TextRange range = *read->selectedTextRange;
    if (range.location < 0 || range.length < 0 || range.location + range.length > value.size())
        return false;
    // Typed keys replace a selection; once the stream has keys in the field there is none.
    if (range.length != 0 && !sent.isEmpty())
        return false;
    // E.g. value "hello wor|ld" with before "hello " and sent "wor": the head ends with "hello
    // wor", so the prefix is "hello " and the suffix is "ld".
    const QString head = value.left(range.location);
    if (!head.endsWith(before + sent))
        return false;
    prefix_ = head.left(head.size() - sent.size());
    suffix_ = value.mid(range.location + range.length);
    sent_ = sent;
    tracking_ = true;
    return true;
}

void TypedFieldProgress::end()
{
    tracking_ = false;
    prefix_.clear();
    suffix_.clear();
    sent_.clear();
}

std::optional<qsizetype> TypedFieldProgress::arrived(const std::optional<FocusedField::Element>& read) const
{
    if (!tracking_ || !read || !read->value || !read->selectedTextRange)
        return std::nullopt;
    const QString& value = *read->value;
    const TextRange range = *read->selectedTextRange;
    // The caret's distance past the prefix, e.g. caret 8 with prefix "hello " gives 2 units, "wo".
    const qsizetype units = range.location - prefix_.size();
    if (units < 0 || units > sent_.size())
        return std::nullopt;
    if (units == 0 && range.length != 0) {
        // Nothing arrived yet: the selection the stream will replace may still stand.
        if (value.startsWith(prefix_) && value.endsWith(suffix_) && value.size() >= prefix_.size() + suffix_.size())
            return 0;
        return std::nullopt;
    }
    // After the first unit has arrived, only a bare caret with exactly the expected length fits.
    if (range.length != 0 || value.size() != prefix_.size() + units + suffix_.size())
        return std::nullopt;
    if (!value.startsWith(prefix_) || !value.endsWith(suffix_)
        || QStringView(value).mid(prefix_.size(), units) != QStringView(sent_).left(units))
        return std::nullopt;
    return units;
}

} // namespace korvel
