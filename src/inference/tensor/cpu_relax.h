#pragma once

// The pause between two looks at a value another thread will change: it keeps a spinning
// thread from flooding the memory system and yields the core's other hardware thread.

#include <thread>

namespace korvel::tensor {

inline void cpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

} // namespace korvel::tensor
