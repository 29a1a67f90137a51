#include "app/window/single_instance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>

#include <unistd.h>

namespace korvel {

namespace {

constexpr int answerWaitMs = 2000;
const QByteArray showRequest = "show\n";

// Asks a running instance to show itself; false when nobody listens under the name.
bool askRunningInstance(const QString& name)
{
    QLocalSocket socket;
    socket.connectToServer(name);
    if (!socket.waitForConnected(answerWaitMs))
        return false;
    socket.write(showRequest);
    socket.waitForBytesWritten(answerWaitMs);
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState)
        socket.waitForDisconnected(answerWaitMs);
    return true;
}

} // namespace

SingleInstance::SingleInstance() = default;
SingleInstance::~SingleInstance() = default;

QString SingleInstance::serverName()
{
    const QByteArray home = QDir::homePath().toUtf8();
    const QByteArray digest = QCryptographicHash::hash(home, QCryptographicHash::Sha256).toHex().left(12);
    return QStringLiteral("korvel-%1-%2").arg(::getuid()).arg(QString::fromLatin1(digest));
}

std::unique_ptr<SingleInstance> SingleInstance::claim()
{
    const QString name = serverName();
    if (askRunningInstance(name))
        return nullptr;

    std::unique_ptr<SingleInstance> instance(new SingleInstance);
    instance->server_ = std::make_unique<QLocalServer>();
    instance->server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!instance->server_->listen(name)) {
        // Nobody answered, so the socket file is left over from an instance that died.
        QLocalServer::removeServer(name);
        instance->server_->listen(name);
    }
    SingleInstance* self = instance.get();
    QObject::connect(self->server_.get(), &QLocalServer::newConnection, [self] {
        while (QLocalSocket* socket = self->server_->nextPendingConnection()) {
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QLocalSocket::readyRead, [self, socket] {
                if (!socket->readAll().contains(showRequest.trimmed()))
                    return;
                if (self->handler_)
                    self->handler_();
            });
        }
    });
    return instance;
}

} // namespace korvel
