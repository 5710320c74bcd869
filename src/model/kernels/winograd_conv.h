// A stride-1 convolution of a short kernel by Winograd's minimal filtering
// F(m, k): each tile of m outputs is computed from its m + k - 1 inputs with
// m + k - 1 multiplications per channel pair instead of m k.
//
// For a tile of inputs x (alpha = m + k - 1 of them) and filter g (k taps)
// the m outputs of the correlation are
//     y = AT [(G g) * (BT x)]   (* element-wise over the alpha points),
// where BT [alpha, alpha] and AT [m, alpha] come from evaluating and
// interpolating polynomials at alpha - 1 small points and infinity
// (Toom-Cook), and G [alpha, k] carries the interpolation's scale. Over
// channels the element-wise product becomes, per point p, a matrix product
//     M_p [out, tiles] = U_p [out, in] V_p [in, tiles],
// U_p = sum_j G[p, j] taps[j], V_p = sum_q BT[p, q] x_q, run through the
// same sgemm as everywhere.
//
// A convolution of dilation d is d interleaved dense ones (phase r reads the
// positions r, r + d, r + 2d, ...): a task takes a run of consecutive
// outputs, d m at a time, gathers each phase's inputs into a dense row and
// runs the phases' tiles as the columns of one set of products.
//
// The filter transform (U) is not kept between calls: it is alpha / k times
// the taps' size. A call transforms the taps itself into scratch that is
// reused, which costs little next to the products of any span it pays for.
//
// Thread use: see model/kernels/parallel.h. Tasks follow the shape and span
// only, so the samples do not depend on the thread count.
#pragma once

#include "model/kernels/fft_conv.h" // ConvEpilogue

#include <torch/torch.h>

#include <cstdint>
#include <vector>

namespace sable {

class WinogradConv {
  public:
    // taps [k, out, in] (row-major, each tap's [out, in] matrix contiguous),
    // read at every call, so they may change in place after preparing.
    // tile is m, the outputs per tile (2 to 8).
    WinogradConv(const torch::Tensor &taps, int64_t dilation, int64_t tile);

    int64_t tile() const { return m_; }

    // Whether `len` outputs cost less this way than one product per tap.
    // Depends on the shape, len and the CPU's shuffles (vector_shuffles) only,
    // never on the thread count.
    bool pays(int64_t len) const;
    // The multiply-adds run() over `len` outputs executes: the per-point
    // products as they go to sgemm (the last tile's outputs past len
    // included), the filter transform, and the input and output transforms
    // over whole vectors of tiles (padding lanes included), each transform
    // term a multiply-add, the first of a sum a lone multiplication counted
    // as half of one (flops / 2). Bias, activations and the residual add are
    // left out, as in every form's count. Depends on the shape and len only.
    double multiply_adds(int64_t len) const;

    // Outputs t in [0, len) of out channel o:
    //   dst[o * dst_stride + t] (<-, or += when accumulating)
    //     finish(bias[o] + sum over i, j of taps[j, o, i] * act(in[i * in_stride + t + j * dilation])),
    // act the leaky ReLU of slope input_slope when input_leaky, else the
    // identity. `in` must be readable over [0, len + dilation * (k - 1)) of
    // every row.
    void run(const float *in, int64_t in_stride, int64_t len, const float *bias, ConvEpilogue finish,
             float *dst, int64_t dst_stride, bool input_leaky = false, float input_slope = 0.f) const;

    // The transform matrices for tile m and kernel k, row-major, in double:
    // BT [alpha, alpha], G [alpha, k], AT [m, alpha].
    struct Matrices {
        int64_t m, k, alpha;
        std::vector<double> bt, g, at;
    };
    static Matrices matrices(int64_t m, int64_t k);

  private:
    torch::Tensor taps_;
    int64_t out_ = 0, in_ = 0, k_ = 0, d_ = 1, m_ = 0, alpha_ = 0;
    std::vector<float> bt_, g_, at_;
};

} // namespace sable
