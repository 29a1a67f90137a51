#pragma once

// Stand-ins for the speech recognizer and the text model that the environment of a test can
// choose for the whole application, so that an end-to-end test "says" exact words into real
// fields. They are compiled into the platform library of test builds only (KORVEL_BUILD_TESTS,
// which defines KORVEL_TEST_STAND_INS there); a release build has neither the code nor any read of
// the variables.
//
//   KORVEL_TEST_HEARD_WORDS  a file whose text is what every transcription hears, read afresh on
//                            each one (so a test changes what is heard between dictations); its
//                            lines are phrases with pauses between them, spread evenly over the
//                            audio handed in
//   KORVEL_TEST_TEXT_ANSWER  a file whose text is every answer of the text model, read afresh on
//                            each one

#include "platform/speech_recognizer.h"
#include "platform/text_generator.h"

#include <memory>

namespace korvel::StandIns {

// Null when the environment names no script.
std::shared_ptr<SpeechRecognizer> speechRecognizer();
std::shared_ptr<TextGenerator> textGenerator();

} // namespace korvel::StandIns
