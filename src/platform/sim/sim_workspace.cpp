/*
 * Records each request to open an application, open a URL or start a program, unless a failure
 * reason is set for that kind. In that case it returns the failure and records nothing; an empty
 * reason means success.
 */
#include "platform/sim/sim_workspace.h"

namespace korvel {

Workspace::Result SimWorkspace::openApplication(const QString& desktopFile)
{
    if (!applicationError_.isEmpty())
        return Result::failure(applicationError_);
    applications_.push_back(desktopFile);
    return Result::success();
}

Workspace::Result SimWorkspace::openUrl(const QUrl& url)
{
    if (!urlError_.isEmpty())
        return Result::failure(urlError_);
    urls_.push_back(url);
    return Result::success();
}

Workspace::Result SimWorkspace::startProgram(const QString& program, const QStringList& arguments)
{
    if (!programError_.isEmpty())
        return Result::failure(programError_);
    programs_.push_back({program, arguments});
    return Result::success();
}

} // namespace korvel
