#pragma once

#include "inference/text/quant.h"

namespace korvel::testing {

// Runs the text kernels on one path for the scope's life, then puts the previous one back.
struct KernelPathScope {
    explicit KernelPathScope(text::KernelPath path) : previous(text::activeKernelPath()) { text::setKernelPath(path); }
    ~KernelPathScope() { text::setKernelPath(previous); }
    KernelPathScope(const KernelPathScope&) = delete;
    KernelPathScope& operator=(const KernelPathScope&) = delete;
    text::KernelPath previous;
};

} // namespace korvel::testing
