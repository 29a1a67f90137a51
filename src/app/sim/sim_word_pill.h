#pragma once

#include "app/word_pill.h"

#include <QStringList>

namespace korvel {

// A pill that records every call as a readable line, for tests:
// "show(command)", "show", "words(a b | c)", "display(Hello <new line> | wor)", "status(…)",
// "flash(…)", "hide".
class SimWordPill final : public WordPill {
public:
    void show(bool command) override;
    void update(const QStringList& committed, const QStringList& pending) override;
    void update(const QList<VoiceCommands::DisplayToken>& display, const QStringList& pending) override;
    void status(const QString& text) override;
    void flash(const QString& text) override;
    void hide() override;

    const QStringList& calls() const { return calls_; }
    QStringList flashes() const;
    QStringList statuses() const;
    bool visible() const { return visible_; }
    void clear() { calls_.clear(); }

private:
    QStringList calls_;
    bool visible_ = false;
};

} // namespace korvel
