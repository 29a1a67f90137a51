// GLib's headers name struct members "signals", which Qt defines as a keyword: GIO comes first.
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include "platform/workspace.h"

#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

namespace korvel {

namespace {

QString takeMessage(GError* error, const char* fallback)
{
    QString message = error && error->message ? QString::fromUtf8(error->message) : QString::fromUtf8(fallback);
    if (error)
        g_error_free(error);
    return message;
}

// Launches through GIO, which reads the desktop entries and the default handlers (mimeapps.list)
// of the XDG folders, expands Exec= without a shell and reaps the child itself.
class GioWorkspace final : public Workspace {
public:
    Result openApplication(const QString& desktopFile) override
    {
        const QByteArray path = QFile::encodeName(desktopFile);
        GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(path.constData());
        if (!info)
            return Result::failure("\"" + desktopFile + "\" is not a desktop entry that can be started");
        GError* error = nullptr;
        const gboolean launched = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
        g_object_unref(info);
        if (!launched)
            return Result::failure(takeMessage(error, "the application could not be started"));
        return Result::success();
    }

    Result openUrl(const QUrl& url) override
    {
        const QString scheme = url.scheme();
        if (!url.isValid() || (scheme != u"http" && scheme != u"https") || url.host().isEmpty())
            return Result::failure("only http and https addresses are opened");
        const QByteArray scheme8 = scheme.toUtf8();
        GAppInfo* handler = g_app_info_get_default_for_uri_scheme(scheme8.constData());
        if (!handler)
            return Result::failure("no application is set to open " + scheme + " addresses");
        const QByteArray uri = url.toEncoded();
        GList uris{const_cast<char*>(uri.constData()), nullptr, nullptr};
        GError* error = nullptr;
        const gboolean launched = g_app_info_launch_uris(handler, &uris, nullptr, &error);
        g_object_unref(handler);
        if (!launched)
            return Result::failure(takeMessage(error, "the browser could not be started"));
        return Result::success();
    }

    Result startProgram(const QString& program, const QStringList& arguments) override
    {
        const QString path = QFileInfo(program).isAbsolute() ? program : QStandardPaths::findExecutable(program);
        if (path.isEmpty())
            return Result::failure("\"" + program + "\" is not installed");
        // Started detached: the child is handed to init, so no zombie is left behind.
        if (!QProcess::startDetached(path, arguments))
            return Result::failure("\"" + program + "\" could not be started");
        return Result::success();
    }
};

} // namespace

Workspace& Workspace::system()
{
    static GioWorkspace workspace;
    return workspace;
}

} // namespace korvel
