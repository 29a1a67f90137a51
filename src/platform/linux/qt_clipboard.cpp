#include "platform/clipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace korvel {

namespace {

// The X11 clipboard through Qt: the application owns the selection and serves it to whoever
// pastes, so the text stays available while Korvel runs.
class QtClipboard final : public Clipboard {
public:
    void setText(const QString& text) override
    {
        if (QClipboard* clipboard = board()) {
            clipboard->clear(QClipboard::Clipboard);
            clipboard->setText(text, QClipboard::Clipboard);
        }
    }

    std::optional<QString> text() const override
    {
        QClipboard* clipboard = board();
        if (!clipboard)
            return std::nullopt;
        const QMimeData* data = clipboard->mimeData(QClipboard::Clipboard);
        if (!data || !data->hasText())
            return std::nullopt;
        return data->text();
    }

private:
    static QClipboard* board() { return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) ? QGuiApplication::clipboard() : nullptr; }
};

} // namespace

Clipboard& Clipboard::system()
{
    static QtClipboard clipboard;
    return clipboard;
}

} // namespace korvel
