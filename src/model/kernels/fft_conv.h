// A stride-1 convolution computed by overlap-save FFT: far fewer
// multiplications than one product per tap for long kernels.
//
// A convolution of dilation d is d interleaved dense convolutions of the
// decimated input (phase r reads the positions r, r + d, r + 2d, ...), so
// each phase is cut into blocks of N inputs (N the FFT size) that yield
// N - k + 1 outputs each, and the transform size does not grow with d. The
// blocks of every phase go through one pipeline:
//   1. the real FFT of every input channel of every block;
//   2. per frequency bin, the channel mixing as a complex product
//      Y = A X, A [out, in] the bin's conjugated filter spectrum and X [in,
//      blocks]: three real matrix products rather than the textbook four,
//      Ar (Xr + Xi), (Ar + Ai) Xi and (Ai - Ar) Xr;
//   3. the inverse FFT of every output channel, whose first N - k + 1
//      samples are the block's outputs, with bias and epilogue.
// Over a long span of a layer whose filter spectra are all held at once
// (up to about 170 channels), one task carries a lane group of 16 blocks
// through all three steps, its spectra and products in the core's own
// cache; the filter spectra are made once per call, their transform
// running beside the tasks' input transforms, each task waiting for them
// only before its products. Otherwise the steps run as phases over a chunk
// of blocks at a time, the transforms' tasks splitting the channels, the
// products' tasks taking a few output rows over a range of bins: such a
// task makes each bin's filter rows from the taps in its own cache right
// before multiplying by them, so the filter spectra (several times the
// size of the taps, about 100 MB for a 512-channel layer) never go through
// memory and are not kept between calls. Every filter spectrum is a small
// DFT of the taps (they are zero past k); both paths' products run in
// model/kernels/bin_products.h.
//
// The transforms are this file's own radix-2 real FFTs, run on 16 blocks at
// once (one vector lane per block), so that every butterfly is one vector
// operation and the spectra are read and written a cache line at a time:
// FFTW's single transforms on this strided layout cost several times the
// products they feed.
//
// Thread use: see model/kernels/parallel.h. Chunks, bin groups and tiles
// follow the shape and span only, so the samples do not depend on the
// thread count.
#pragma once

#include <torch/torch.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace sable {

// What a convolution does with each output value v = conv + bias, in both
// of its forms (per tap and by FFT).
struct ConvEpilogue {
    bool leaky = false; // v <- leaky_relu(v, slope)
    float slope = 0.f;
    bool accumulate = false; // dst <- dst + v
};

class FftConv {
  public:
    // taps [k, out, in] (row-major, each tap's [out, in] matrix contiguous),
    // read at every call, so they may change in place after preparing.
    // fft_size must be a power of two above k.
    FftConv(const torch::Tensor &taps, int64_t dilation, int64_t fft_size);

    int64_t fft_size() const { return n_; }

    // Whether `len` outputs cost less through the FFT than one product per
    // tap. Depends on the shape, len and the CPU's shuffles (vector_shuffles)
    // only, never on the thread count.
    bool pays(int64_t len) const;
    // The multiply-adds run() over `len` outputs executes: the per-bin
    // channel products as they go to sgemm, the filter transforms of the
    // call, and the FFTs of every lane of every lane group (padding lanes
    // included), the FFTs' additions and multiplications counted as flops /
    // 2. Bias, activations and the residual add are left out, as in every
    // form's count. Depends on what pays does only.
    double multiply_adds(int64_t len) const;

    // Outputs t in [0, len) of out channel o:
    //   dst[o * dst_stride + t] (<-, or += when accumulating)
    //     finish(bias[o] + sum over i, j of taps[j, o, i] * act(in[i * in_stride + t + j * dilation])),
    // act the leaky ReLU of slope input_slope when input_leaky, else the
    // identity. `in` must be readable over [0, len + dilation * (k - 1)) of
    // every row.
    void run(const float *in, int64_t in_stride, int64_t len, const float *bias, ConvEpilogue finish,
             float *dst, int64_t dst_stride, bool input_leaky = false, float input_slope = 0.f) const;

    // Twiddle factors of one FFT size, shared by the convolutions using it.
    struct Tables;

  private:
    struct Block {
        int64_t phase, first, count; // outputs phase + dilation * (first + u), u < count
    };
    // A span's blocks in the order they fill the lane groups (lanes without
    // outputs included), and how many of them move a value at a time.
    struct Layout {
        std::vector<Block> blocks;
        int64_t single = 0;
    };
    Layout layout_of(int64_t len) const;
    // Whether a span of `blocks` blocks goes one lane group to a task
    // through all three steps (run_by_lane_groups) rather than step by step
    // over chunks of blocks.
    bool by_lane_groups(int64_t blocks) const;
    void run_by_lane_groups(const std::vector<Block> &blocks, const float *in, int64_t in_stride, const float *bias,
                            ConvEpilogue fin, float *dst, int64_t dst_stride, bool input_leaky,
                            float input_slope) const;

    torch::Tensor taps_;
    int64_t out_ = 0, in_ = 0, k_ = 0, d_ = 1, n_ = 0;
    int64_t bins_ = 0;     // n / 2 + 1
    int64_t capacity_ = 0; // blocks per chunk (the spectra's column count)
    bool filters_fit_ = false; // every bin's filter spectra held at once (see by_lane_groups)
    // The k-point DFT of the taps, per bin f the rows cos(2 pi f j / n) / n
    // and sin(2 pi f j / n) / n over the taps j: [2 bins, k].
    std::vector<float> dft_;
    std::shared_ptr<const Tables> tables_;
};

} // namespace sable
