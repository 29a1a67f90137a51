/*
 * Writes the input as a settings file, opens a UserDefaults on it with one registered default, and
 * reads each stored key plus "registered" and "absent" through every typed accessor. A crash or
 * uncaught exception on any value type fails the run.
 */
#include "platform/user_defaults.h"
#include "fuzz_file.h"

#include <cstddef>
#include <cstdint>

// Input: the stored settings file; every value in it is read through every accessor.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace korvel;
    const std::filesystem::path path = fuzz::writeInput(data, size, ".json");
    UserDefaults defaults("local.fuzz", QString::fromStdString(path.string()));
    defaults.registerDefaults({{"registered", 3}});
    // Keys come from whatever the file decoded to. The two added keys cover a registered-only
    // value and a missing one.
    QStringList keys = defaults.userValues().keys();
    keys << "registered" << "absent";
    for (const QString& key : keys) {
        defaults.value(key);
        defaults.boolValue(key);
        defaults.doubleValue(key);
        defaults.integerValue(key);
        defaults.stringValue(key);
        defaults.dataValue(key);
    }
    return 0;
}
