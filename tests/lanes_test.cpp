// The transform kernels' shuffles at every shuffle width a build uses (16
// lanes on AVX-512, 8 on AVX2, 4 on the baseline), checked element by
// element against their definitions on distinct values: the phase splits and
// joins of every dilation, the 16 x 16 transpose, and the zips. A lane
// taken from the wrong place shows as a wrong value, wherever it lands.
#include "model/kernels/lanes.h"

#include <gtest/gtest.h>

#include <vector>

using namespace sable;

namespace {

// value(i) = i + 1, so that no lane is confused with a zeroed one.
std::vector<float> counting(int n) {
    std::vector<float> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) v[size_t(i)] = float(i + 1);
    return v;
}

float lane(const lanes_t &v, int l) { return v[l]; }

template <int W, int D> void check_split_and_join() {
    const std::vector<float> row = counting(kVectorLanes * D);
    lanes_t phases[D];
    split_phases<W, D>(row.data(), phases);
    for (int r = 0; r < D; ++r)
        for (int l = 0; l < kVectorLanes; ++l)
            ASSERT_EQ(lane(phases[r], l), row[size_t(D * l + r)]) << "W " << W << " D " << D << " phase " << r
                                                                 << " lane " << l;
    lanes_t back[D];
    join_phases<W, D>(phases, back);
    for (int j = 0; j < D; ++j)
        for (int l = 0; l < kVectorLanes; ++l)
            ASSERT_EQ(lane(back[j], l), row[size_t(kVectorLanes * j + l)])
                << "W " << W << " D " << D << " vector " << j << " lane " << l;
    // The run-time choice of D reaches the same moves.
    lanes_t again[D];
    split_phases<W>(D, row.data(), again);
    for (int r = 0; r < D; ++r)
        for (int l = 0; l < kVectorLanes; ++l) ASSERT_EQ(lane(again[r], l), lane(phases[r], l));
    join_phases<W>(D, phases, again);
    for (int j = 0; j < D; ++j)
        for (int l = 0; l < kVectorLanes; ++l) ASSERT_EQ(lane(again[j], l), lane(back[j], l));
}

template <int W> void check_width() {
    check_split_and_join<W, 1>();
    check_split_and_join<W, 2>();
    check_split_and_join<W, 3>();
    check_split_and_join<W, 4>();
    check_split_and_join<W, 5>();
    // Transpose: lane l of row i comes from lane i of row l.
    const std::vector<float> square = counting(kVectorLanes * kVectorLanes);
    lanes_t v[kVectorLanes];
    for (int i = 0; i < kVectorLanes; ++i) v[i] = load_lanes(square.data() + i * kVectorLanes);
    transpose_lanes<W>(v);
    for (int i = 0; i < kVectorLanes; ++i)
        for (int l = 0; l < kVectorLanes; ++l)
            ASSERT_EQ(lane(v[i], l), square[size_t(l * kVectorLanes + i)]) << "W " << W << " row " << i << " lane " << l;
    // Zips of two W-lane vectors: a's and b's lanes alternating, from their
    // first halves or their second.
    const std::vector<float> two = counting(2 * W);
    const vec_t<W> a = load_as<vec_t<W>>(two.data()), b = load_as<vec_t<W>>(two.data() + W);
    const vec_t<W> low = low_zip(a, b), high = high_zip(a, b);
    for (int l = 0; l < W; ++l) {
        const int from = l / 2 + (l % 2) * W;
        EXPECT_EQ(low[l], two[size_t(from)]) << "W " << W << " lane " << l;
        EXPECT_EQ(high[l], two[size_t(from + W / 2)]) << "W " << W << " lane " << l;
    }
}

} // namespace

TEST(Lanes, MovesOfEveryShuffleWidth) {
    check_width<16>();
    check_width<8>();
    check_width<4>();
}
