#include "inference/speech/parakeet_recognizer.h"

#include "inference/speech/speech_error.h"

namespace korvel::speech {

// The hub client is not part of this build yet; until it is, models cannot be fetched.
std::filesystem::path downloadModel(int version)
{
    throw SpeechError("Cannot fetch the speech model " + repositoryForVersion(version)
                      + ": this build has no model download");
}

} // namespace korvel::speech
