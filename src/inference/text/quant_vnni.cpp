#pragma GCC target("avx2,fma,f16c,avxvnni")
#include "inference/text/quant_kernels.h"

#define KORVEL_VNNI 1
#define KORVEL_ROWS intRowsVnni
#include "inference/text/quant_kernel_body.inc"
