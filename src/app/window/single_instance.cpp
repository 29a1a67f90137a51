#include "app/window/single_instance.h"

#include "platform/paths.h"
#include "platform/private_paths.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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

// A socket name in /tmp could be taken first by any other local user, keeping Korvel from
// starting: the socket lives where only this user may create anything.
bool isPrivateFolder(const QString& path)
{
    struct stat info {};
    return QFileInfo(path).isAbsolute() && ::lstat(QFile::encodeName(path).constData(), &info) == 0 &&
           S_ISDIR(info.st_mode) && info.st_uid == ::getuid() && (info.st_mode & 077) == 0;
}

// Whether the path fits a local socket's address (its terminating NUL included).
bool fitsSocketAddress(const QString& path)
{
    return QFile::encodeName(path).size() < qsizetype(sizeof(sockaddr_un{}.sun_path));
}

} // namespace

SingleInstance::SingleInstance() = default;
SingleInstance::~SingleInstance() = default;

QString SingleInstance::serverName()
{
    const QString home = Paths::home();
    const QString canonical = QFileInfo(home).canonicalFilePath();
    const QByteArray digest =
        QCryptographicHash::hash((canonical.isEmpty() ? home : canonical).toUtf8(), QCryptographicHash::Sha256)
            .toHex()
            .left(12);
    const QString name = QStringLiteral("/korvel-%1.socket").arg(QString::fromLatin1(digest));
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (isPrivateFolder(runtime) && fitsSocketAddress(runtime + name))
        return runtime + name;
    // Without a runtime folder of the user's own, the support folder (owner-only) holds it.
    PrivatePaths::makeFolder(Paths::supportFolder());
    return Paths::supportFolder() + name;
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
