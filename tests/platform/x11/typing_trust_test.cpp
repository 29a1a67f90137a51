// Typing trust on a real X server: a display that offers XTEST is what lets Korvel type.
#include "app/app_model.h"
#include "platform/linux/x11_display.h"
#include "platform/sim/sim_audio_devices.h"
#include "platform/sim/sim_microphone.h"
#include "platform/typing_trust.h"
#include "platform/user_defaults.h"
#include "tests/support/desktop_session.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(TypingTrust, AnXServerWithXTestIsTrustedAndTheModelSaysSo)
{
    qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    // The process's shared connection stays open until exit, so its server must outlive it: a
    // static made before the connection is destroyed after it.
    static testing::XvfbServer server;
    ASSERT_TRUE(server.running() || server.start()) << "Xvfb did not start";
    const std::shared_ptr<X11Display> own = X11Display::open(server.display());
    ASSERT_TRUE(own);
    EXPECT_TRUE(own->hasXTest());
    EXPECT_TRUE(TypingTrust::isTrusted());

    // The model's own check is this one when nothing else is installed.
    const QString folder = testing::makeTempDir("trust");
    UserDefaults defaults("test.trust", folder + "/prefs.json");
    AppModel::Services services;
    services.microphone = std::make_shared<SimMicrophone>();
    services.audioDevices = std::make_shared<SimAudioDevices>();
    services.defaults = &defaults;
    services.historyFile = folder + "/history.json";
    AppModel model(services);
    EXPECT_TRUE(model.axTrusted());
}

} // namespace
} // namespace korvel
