#pragma once

#include "platform/clipboard.h"

#include <QStringList>

namespace korvel {

// A clipboard in process that remembers every text it was given.
class SimClipboard final : public Clipboard {
public:
    void setText(const QString& text) override;
    std::optional<QString> text() const override { return text_; }

    // Every text written, oldest first.
    const QStringList& writes() const { return writes_; }
    void preset(const QString& text) { text_ = text; }

private:
    std::optional<QString> text_;
    QStringList writes_;
};

} // namespace korvel
