// The channel mixing of the FFT form at one frequency bin: a complex matrix
// product whose right side is laid out the way the transforms write it, one
// float per block, so that a row of 16 blocks is one cache line.
//
// oneDNN's sgemm packs both sides anew at every call, which a product of
// one lane group (16 columns) by a few dozen channels does not repay. This
// kernel reads the spectra where they are, keeps a tile of outputs in
// registers over the whole depth, and takes the filter's entries one at a
// time (broadcast), in the three real products of Gauss's form:
//   P = Re a (Re x + Im x),  Re y = P - (Re a + Im a) Im x,  Im y = P + (Im a - Re a) Re x.
// Each output sums over the depth in order, in one accumulator of its own,
// whatever tile it falls in: the values do not depend on how a caller cuts
// the rows and columns.
#pragma once

#include <cstdint>

namespace sable {

// A bin's filter, [rows, depth] row-major, in the three rows of Gauss's
// form: re = Re a, sum = Re a + Im a, diff = Im a - Re a, each with leading
// dimension ld.
struct BinFilter {
    const float *re, *sum, *diff;
    int64_t ld;
};

// y = a x for `rows` rows of a and `cols` columns of x (a multiple of 16):
// yr/yi [rows, cols] (leading dimension ldy), xr/xi [depth, cols] (ldx).
// A real bin (the DC and Nyquist bins, whose spectra have no imaginary
// part) takes yr = Re a xr and sets yi to zero; its xi is not read.
void bin_product(const BinFilter &a, int64_t rows, int64_t depth, const float *xr, const float *xi, int64_t ldx,
                 int64_t cols, float *yr, float *yi, int64_t ldy, bool real);

// One bin's filter from the taps, for `count` consecutive entries of the
// [out, in] matrices: with coef the bin's three rows of k DFT coefficients
// ([3, k]: for Re a, Re a + Im a and Im a - Re a),
//   re[p] = sum over j < k of coef[j] * taps[j * tap_stride + p],
// and likewise sum from coef[k + j] and diff from coef[2 k + j]. Each tap
// is loaded once for all three rows, so a few rows of filters are made in
// the core's cache right before their products instead of going through
// memory.
void bin_filter(const float *coef, int64_t k, const float *taps, int64_t tap_stride, int64_t count, float *re,
                float *sum, float *diff);

// The additions Re x + Im x that bin_product makes for a complex bin of
// these sizes: one per value of x for each tile of rows its build takes.
double bin_product_sums(int64_t rows, int64_t depth, int64_t cols);

} // namespace sable
