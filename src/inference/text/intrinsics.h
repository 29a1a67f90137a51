#pragma once

// The x86 intrinsics, for the kernels' translation units, included first so that these lines
// are the headers' first inclusion. GCC 12 takes the intrinsics' deliberately undefined vectors
// (_mm512_undefined_ps and the like, which initialise themselves) for uninitialised wherever they
// are inlined: a false positive, silenced for the intrinsic headers' own lines alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
