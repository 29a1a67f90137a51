// "Show in Folder" on a real session bus of the test's own, with a file manager that answers
// org.freedesktop.FileManager1.ShowItems and records what it was asked to show.
#include "platform/file_reveal.h"
#include "tests/support/desktop_session.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QMutex>
#include <QThread>
#include <QUrl>

namespace korvel {
namespace {

class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    QStringList shown() const
    {
        QMutexLocker lock(&mutex_);
        return shown_;
    }

public slots:
    void ShowItems(const QStringList& uris, const QString&)
    {
        QMutexLocker lock(&mutex_);
        shown_ += uris;
    }

private:
    mutable QMutex mutex_;
    QStringList shown_;
};

TEST(FileReveal, TheFileManagerIsAskedToShowTheOneFile)
{
    int argc = 1;
    char name[] = "test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    testing::AccessibilityBuses buses;
    ASSERT_TRUE(buses.start(testing::makeTempDir("bus")));

    // The file manager answers from a thread of its own while the caller waits for the answer.
    QThread thread;
    thread.start();
    FakeFileManager manager;
    manager.moveToThread(&thread);
    QDBusConnection service = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "file-manager");
    ASSERT_TRUE(service.isConnected());
    ASSERT_TRUE(service.registerObject("/org/freedesktop/FileManager1", &manager, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(service.registerService("org.freedesktop.FileManager1"));

    const QString file = testing::makeTempDir("reveal with space") + "/rec 1 #$(x).wav";
    EXPECT_TRUE(FileReveal::system().reveal(file));
    EXPECT_EQ(manager.shown(), QStringList{QUrl::fromLocalFile(file).toString(QUrl::FullyEncoded)});
    EXPECT_EQ(QUrl(manager.shown().value(0)).toLocalFile(), file);

    service.unregisterService("org.freedesktop.FileManager1");
    QDBusConnection::disconnectFromBus("file-manager");
    thread.quit();
    thread.wait();
}

} // namespace
} // namespace korvel

#include "file_reveal_test.moc"
