#pragma once

// The attention's position term P = pe * Wpos^T of every layer, kept between recognitions.
// It depends on the length and the weights only, never on the audio, and the table for a
// length T is the middle rows of the table for any longer length (each row depends on its own
// relative position alone), so one table serves every input up to its length: a live loop's
// passes over a window of one length compute it once instead of on every pass. Rows are
// computed by the same kernel from the same inputs as they would be per call, so the words
// are the same to the bit.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace korvel::speech {

class PositionProducts {
public:
    // Every layer's rows for relative positions frames-1 .. -(frames-1), [layers][2 frames - 1][dim],
    // as BF16 bits or as FP32 values (one of the two is empty).
    struct Table {
        int frames = 0, layers = 0, dim = 0;
        std::vector<std::uint16_t> bf16;
        std::vector<float> fp32;
        std::size_t bytes() const { return bf16.size() * 2 + fp32.size() * 4; }
        // Layer l's first row for an input of T <= frames frames (position T-1).
        const std::uint16_t* bf16Rows(int layer, int T) const { return bf16.data() + offset(layer, T); }
        const float* fp32Rows(int layer, int T) const { return fp32.data() + offset(layer, T); }

    private:
        std::size_t offset(int layer, int T) const
        {
            return (static_cast<std::size_t>(layer) * (2 * frames - 1) + (frames - T)) * dim;
        }
    };
    // Fills a table for `frames` (its sizes set, values to compute).
    using Compute = std::function<void(Table&)>;

    // Tables are kept up to this size; a longer input computes its positions on every call.
    static constexpr std::size_t budgetBytes = 40u << 20;

    // The table covering T frames (computed for T rounded up to 128 frames when the one kept is
    // shorter or of the other precision), or null when such a table would exceed the budget.
    // The table returned stays valid while held, whatever later calls keep.
    std::shared_ptr<const Table> covering(int T, int layers, int dim, bool bf16, const Compute& compute);

private:
    std::mutex mutex_;
    std::shared_ptr<const Table> kept_;
};

} // namespace korvel::speech
