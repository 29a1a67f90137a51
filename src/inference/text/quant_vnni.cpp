/*
 * Compiles the shared row, GEMM and block kernel bodies with AVX-VNNI enabled and its path
 * selected, taking two row vectors per GEMM step where AVX2 takes one.
 */
#pragma GCC target("avx2,fma,f16c,avxvnni")
#include "inference/text/quant_kernels.h"

#define KORVEL_VNNI 1
#define KORVEL_ROWS intRowsVnni
#include "inference/text/quant_kernel_body.inc"

#define KORVEL_GEMM_LANES 8
#define KORVEL_GEMM_ROW_VECTORS 2
#define KORVEL_GEMM_TOKENS 4
#define KORVEL_GEMM gemmVnni
#include "inference/text/quant_gemm_body.inc"

#define KORVEL_BLOCKS blocksVnni
#define KORVEL_BLOCKS_SLICE blocksVnniSlice
#include "inference/text/quant_block_body.inc"
