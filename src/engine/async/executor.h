#pragma once

#include <functional>

namespace korvel {

// Something that runs posted work later, in posting order for a single executor.
class Executor {
public:
    virtual ~Executor() = default;
    virtual void post(std::function<void()> work) = 0;
};

} // namespace korvel
