#include "platform/file_reveal.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>
#include <QUrl>

namespace korvel {

namespace {

// The file manager's interface that desktops share (Nautilus, Dolphin, Nemo, Thunar, Caja...).
class DBusFileReveal final : public FileReveal {
public:
    bool reveal(const QString& path) override
    {
        const QString absolute = QFileInfo(path).absoluteFilePath();
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (bus.isConnected()) {
            QDBusMessage call = QDBusMessage::createMethodCall(
                QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
                QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
            call << QStringList{QUrl::fromLocalFile(absolute).toString(QUrl::FullyEncoded)} << QString();
            // A short answer limit: a stalled bus must not hold the window.
            const QDBusMessage answer = bus.call(call, QDBus::Block, 3000);
            if (answer.type() == QDBusMessage::ReplyMessage)
                return true;
        }
        // No file manager on the bus: open the folder that holds it. The path is one argument.
        // xdg-open fails at once when nothing can open a folder; an opener still running after a
        // moment is showing it, and is left to run.
        auto* opener = new QProcess;
        QObject::connect(opener, &QProcess::finished, opener, &QObject::deleteLater);
        opener->start(QStringLiteral("xdg-open"), {QFileInfo(absolute).absolutePath()});
        if (!opener->waitForStarted(3000)) {
            delete opener;
            return false;
        }
        if (!opener->waitForFinished(3000))
            return true;
        const bool opened = opener->exitStatus() == QProcess::NormalExit && opener->exitCode() == 0;
        delete opener;
        return opened;
    }
};

} // namespace

FileReveal& FileReveal::system()
{
    static DBusFileReveal reveal;
    return reveal;
}

} // namespace korvel
