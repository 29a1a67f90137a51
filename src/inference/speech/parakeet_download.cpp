#include "inference/speech/parakeet_recognizer.h"

#include "inference/hub/hub.h"

namespace korvel::speech {

std::filesystem::path downloadModel(int version)
{
    // config.json and the weights only: the runtime reads nothing else from the repository.
    return hub::snapshotDownload(repositoryForVersion(version), "main", {"config.json", "model.safetensors"});
}

} // namespace korvel::speech
