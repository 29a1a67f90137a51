#include "inference/speech/tdt_decoder.h"

#include "inference/speech/kernels.h"

#include "inference/tensor/gemm.h"

#include <algorithm>
#include <cmath>

namespace korvel::speech {

PredictionState PredictionState::fresh(const ParakeetConfig& config)
{
    const std::size_t n = static_cast<std::size_t>(config.predLayers) * config.predHidden;
    return {std::vector<float>(n, 0.0f), std::vector<float>(n, 0.0f)};
}

namespace {

// One step of the prediction network. `input` is the token's embedding, or zeros for the
// start (the blank, which is the padding row). Returns the top layer's output.
std::vector<float> predict(const ParakeetModel& model, const float* input, PredictionState& state)
{
    const ParakeetConfig& c = model.config();
    const int P = c.predHidden;
    std::vector<float> x(input, input + P), gates(4 * static_cast<std::size_t>(P));
    for (int layer = 0; layer < c.predLayers; ++layer) {
        const auto& w = model.weights().lstm[layer];
        float* h = state.h.data() + static_cast<std::size_t>(layer) * P;
        float* cell = state.c.data() + static_cast<std::size_t>(layer) * P;
        if (!w.wxPacked.empty()) {
            // gates = (Wx x + bias) + Wh h, the second product added in its tail.
            kernels::multiplyRow(w.wxPacked, x.data(), gates.data(), {w.bias.data()});
            kernels::multiplyRow(w.whPacked, h, gates.data(), {.accumulate = true});
        } else {
            std::copy(w.bias.data(), w.bias.data() + 4 * P, gates.begin());
            tensor::gemv(4 * P, P, w.wx.data(), x.data(), gates.data(), tensor::Transpose::No, 1.0f, 1.0f);
            tensor::gemv(4 * P, P, w.wh.data(), h, gates.data(), tensor::Transpose::No, 1.0f, 1.0f);
        }
        // Gate order i, f, g, o.
        for (int j = 0; j < P; ++j) {
            const float i = kernels::sigmoid(gates[j]);
            const float f = kernels::sigmoid(gates[P + j]);
            const float g = std::tanh(gates[2 * P + j]);
            const float o = kernels::sigmoid(gates[3 * P + j]);
            cell[j] = f * cell[j] + i * g;
            h[j] = o * std::tanh(cell[j]);
        }
        std::copy(h, h + P, x.begin());
    }
    return x;
}

int argmax(const float* v, int n)
{
    int best = 0;
    for (int i = 1; i < n; ++i)
        if (v[i] > v[best])
            best = i;
    return best;
}

} // namespace

std::vector<DecodedToken> decodeGreedy(const ParakeetModel& model, const EncoderOutput& encoded)
{
    const ParakeetConfig& c = model.config();
    const ParakeetWeights& w = model.weights();
    const int T = encoded.frames, J = c.jointHidden, V = c.vocabSize, blank = c.blank();
    std::vector<DecodedToken> out;
    if (T == 0)
        return out;
    // The encoder side of the joint, for every frame at once.
    std::vector<float> f(static_cast<std::size_t>(T) * J);
    kernels::linear(encoded.values.data(), T, w.jointEnc, f.data());

    PredictionState state = PredictionState::fresh(c);
    const std::vector<float> zero(c.predHidden, 0.0f);
    std::vector<float> g(J), hidden(J), logits(c.jointOutputs());
    kernels::linearVector(predict(model, zero.data(), state).data(), w.jointPred, g.data());

    int t = 0, sameFrame = 0;
    while (t < T) {
        const float* ft = f.data() + static_cast<std::size_t>(t) * J;
        for (int j = 0; j < J; ++j)
            hidden[j] = std::max(ft[j] + g[j], 0.0f);
        kernels::linearVector(hidden.data(), w.jointOut, logits.data());
        const int k = argmax(logits.data(), V + 1);
        const int d = c.durations[argmax(logits.data() + V + 1, static_cast<int>(c.durations.size()))];
        if (k == blank) {
            // A blank changes no state; a zero duration would stall, so it advances one frame.
            t += std::max(d, 1);
            sameFrame = 0;
            continue;
        }
        out.push_back({k, t, d});
        const float* emb = w.embedding.data() + static_cast<std::size_t>(k) * c.predHidden;
        kernels::linearVector(predict(model, emb, state).data(), w.jointPred, g.data());
        if (d > 0) {
            t += d;
            sameFrame = 0;
        } else if (++sameFrame >= c.maxSymbols) {
            t += 1;
            sameFrame = 0;
        }
    }
    return out;
}

} // namespace korvel::speech
