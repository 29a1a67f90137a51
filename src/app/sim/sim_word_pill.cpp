/*
 * Implements the pill fake. Each call appends one readable line to calls_, and show, flash and
 * hide also change the visible flag. flashes and statuses pull the arguments back out of that log.
 */
#include "app/sim/sim_word_pill.h"

namespace korvel {

namespace {

// Keeps the text between the prefix and the final ')'. For example, "flash(Copied)" with the
// prefix "flash(" gives "Copied"; lines without the closing parenthesis are skipped.
QStringList withPrefix(const QStringList& calls, const QString& prefix)
{
    QStringList out;
    for (const QString& call : calls) {
        if (call.startsWith(prefix) && call.endsWith(')'))
            out.append(call.mid(prefix.size(), call.size() - prefix.size() - 1));
    }
    return out;
}

} // namespace

void SimWordPill::show(bool command)
{
    visible_ = true;
    calls_.append(command ? "show(command)" : "show");
}

void SimWordPill::update(const QStringList& committed, const QStringList& pending)
{
    calls_.append("words(" + committed.join(' ') + " | " + pending.join(' ') + ")");
}

void SimWordPill::update(const QList<VoiceCommands::DisplayToken>& display, const QStringList& pending)
{
    QStringList tokens;
    for (const auto& token : display)
        tokens.append(token.isCommand ? "<" + token.text + ">" : token.text);
    calls_.append("display(" + tokens.join(' ') + " | " + pending.join(' ') + ")");
}

// Unlike flash, this leaves the visible flag as it is.
void SimWordPill::status(const QString& text) { calls_.append("status(" + text + ")"); }

void SimWordPill::flash(const QString& text)
{
    visible_ = true;
    calls_.append("flash(" + text + ")");
}

void SimWordPill::hide()
{
    visible_ = false;
    calls_.append("hide");
}

QStringList SimWordPill::flashes() const { return withPrefix(calls_, "flash("); }
QStringList SimWordPill::statuses() const { return withPrefix(calls_, "status("); }

} // namespace korvel
