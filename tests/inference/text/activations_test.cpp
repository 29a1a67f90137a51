#include "inference/text/activations.h"
#include "inference/text/quant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

using namespace korvel::text;

namespace {

// A prefill and a decoded step run the norms and rotations on whichever path is active; the
// vector forms must give the reference's bits, or the same prompt read in one piece and in two
// would drift apart. Widths: a head, a model row, and odd ones that end in the scalar tails.
TEST(ActivationsTest, NormAndRotationGiveTheSameBitsOnEveryPath)
{
    std::mt19937 random(5);
    std::normal_distribution<float> normal(0, 3);
    const KernelPath original = activeKernelPath();
    for (int n : {128, 2560, 7, 13, 70}) {
        const std::size_t size = static_cast<std::size_t>(n);
        std::vector<float> x(size), weight(size), angles(size);
        for (std::size_t i = 0; i < x.size(); ++i) {
            x[i] = normal(random);
            weight[i] = 1 + normal(random) / 10;
            angles[i] = normal(random);
        }
        std::vector<float> cosines(x.size()), sines(x.size());
        for (std::size_t i = 0; i < x.size(); ++i) {
            cosines[i] = std::cos(angles[i]);
            sines[i] = std::sin(angles[i]);
        }
        auto run = [&](KernelPath path) {
            setKernelPath(path);
            std::vector<float> normed(x.size());
            rmsNorm(x.data(), weight.data(), normed.data(), n, 1e-6f);
            std::vector<float> rotated = x;
            rotateHalves(rotated.data(), cosines.data(), sines.data(), n / 2 * 2);
            normed.insert(normed.end(), rotated.begin(), rotated.end());
            return normed;
        };
        const std::vector<float> exact = run(KernelPath::exact);
        for (KernelPath path : {KernelPath::avx2, KernelPath::vnni512}) {
            const std::vector<float> fast = run(path);
            EXPECT_EQ(0, std::memcmp(exact.data(), fast.data(), exact.size() * sizeof(float)))
                << "width " << n << " on " << kernelPathName(activeKernelPath());
        }
    }
    setKernelPath(original);
}

} // namespace
