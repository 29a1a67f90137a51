#pragma once

#include "app/app_model.h"
#include "platform/sim/sim_audio_devices.h"
#include "platform/sim/sim_microphone.h"
#include "tests/support/temp_home.h"

#include <QApplication>

#include <memory>

namespace korvel::testing {

// The widgets need one application object for the whole program (the offscreen platform); it is
// made on first use and destroyed after the last test.
QApplication& widgetsApp();

// A model over simulated devices with its own history file, nothing granted and no timer.
inline std::unique_ptr<AppModel> makeModel()
{
    widgetsApp();
    AppModel::Services services;
    services.microphone = std::make_shared<SimMicrophone>();
    services.audioDevices = std::make_shared<SimAudioDevices>();
    services.typingTrusted = [] { return false; };
    services.historyFile = makeTempDir("history") + "/history.json";
    services.startDetached = [](const QString&, const QStringList&) { return true; };
    services.terminate = [] {};
    auto model = std::make_unique<AppModel>(std::move(services));
    model->setMicAuthorized(false);
    model->setAxTrusted(false);
    return model;
}

} // namespace korvel::testing
