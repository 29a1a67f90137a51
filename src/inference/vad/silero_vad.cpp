/*
 * Runs a voice-activity network on weights read from an ONNX model. fromInitializers checks each
 * tensor by name and shape, then stores it as doubles, with matrices transposed for dense. process
 * pads each 512-sample window with the previous 64 samples and a 64-sample reflection, and cuts it
 * into four 256-sample frames. It projects the frames onto the STFT basis, takes magnitudes, and
 * runs four ReLU convolutions down to one 128-vector per window. An LSTM cell and a linear output
 * through a sigmoid then give each window's probability. StreamState carries the context samples
 * and the LSTM h and c from call to call, so calls on one stream must share one state and run in
 * order.
 */
#include "inference/vad/silero_vad.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <string>

namespace korvel::vad {

namespace {

constexpr int fftSize = 256;
constexpr int hopSize = 128;
constexpr int framesPerWindow = 4; // (576 + 64 reflected - 256) / 128 + 1
constexpr int bins = fftSize / 2 + 1; // 129
// These are the input, forget, cell and output blocks, each hiddenSize wide, in that order.
constexpr int gates = 4 * SileroVad::hiddenSize;

std::string shapeText(const std::vector<std::int64_t>& dims)
{
    std::string text = "[";
    for (std::size_t i = 0; i < dims.size(); ++i)
        text += (i ? "," : "") + std::to_string(dims[i]);
    return text + "]";
}

// If two tensors share a name, emplace keeps the first. take moves the values out, so a second
// take of the same name does not get them.
class Weights {
public:
    explicit Weights(std::vector<OnnxTensor> tensors)
    {
        for (auto& tensor : tensors)
            byName_.emplace(tensor.name, std::move(tensor));
    }

    std::vector<float> take(const std::string& name, const std::vector<std::int64_t>& dims)
    {
        const auto found = byName_.find(name);
        if (found == byName_.end())
            throw ModelFileError("the voice-activity model has no tensor " + name);
        if (found->second.dataType != 1)
            throw ModelFileError("tensor " + name + " of the voice-activity model is not 32-bit float");
        if (found->second.dims != dims)
            throw ModelFileError("tensor " + name + " of the voice-activity model has shape " +
                                 shapeText(found->second.dims) + ", expected " + shapeText(dims));
        return std::move(found->second.values);
    }

private:
    std::map<std::string, OnnxTensor> byName_;
};

inline double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// A weight matrix [rows][columns] as doubles, transposed to [columns][rows], the layout the
// kernel below walks contiguously.
std::vector<double> transposed(const std::vector<float>& values, int rows, int columns)
{
    std::vector<double> out(values.size());
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c)
            out[std::size_t(c) * rows + r] = values[std::size_t(r) * columns + c];
    return out;
}

// y[r] = bias + x[r] · W for `rows` input rows of `width` values, W given as [width][Out]. Written
// by hand rather than through BLAS: the matrices are small, a threaded BLAS spends more on waking
// its threads than on the work, and the fixed output width lets the compiler vectorise the
// inner loop. Zero inputs (ReLU outputs, padding) are skipped.
template <int Out>
void dense(const double* x, int rows, int width, const double* weights, const double* bias, double* y)
{
    // Four rows at a time, so each weight row w is loaded once for four outputs. Leftover rows go
    // one by one below. A null bias starts the outputs at zero.
    int r = 0;
    for (; r + 4 <= rows; r += 4) {
        double* __restrict y0 = y + std::size_t(r) * Out;
        double* __restrict y1 = y0 + Out;
        double* __restrict y2 = y1 + Out;
        double* __restrict y3 = y2 + Out;
        for (int o = 0; o < Out; ++o)
            y0[o] = y1[o] = y2[o] = y3[o] = bias ? bias[o] : 0.0;
        const double* x0 = x + std::size_t(r) * width;
        for (int k = 0; k < width; ++k) {
            const double a0 = x0[k], a1 = x0[width + k], a2 = x0[2 * width + k], a3 = x0[3 * width + k];
            if (a0 == 0.0 && a1 == 0.0 && a2 == 0.0 && a3 == 0.0)
                continue;
            const double* __restrict w = weights + std::size_t(k) * Out;
            for (int o = 0; o < Out; ++o) {
                y0[o] += a0 * w[o];
                y1[o] += a1 * w[o];
                y2[o] += a2 * w[o];
                y3[o] += a3 * w[o];
            }
        }
    }
    for (; r < rows; ++r) {
        double* __restrict yr = y + std::size_t(r) * Out;
        for (int o = 0; o < Out; ++o)
            yr[o] = bias ? bias[o] : 0.0;
        const double* xr = x + std::size_t(r) * width;
        for (int k = 0; k < width; ++k) {
            const double a = xr[k];
            if (a == 0.0)
                continue;
            const double* __restrict w = weights + std::size_t(k) * Out;
            for (int o = 0; o < Out; ++o)
                yr[o] += a * w[o];
        }
    }
}

// A 1-D convolution of kernel 3 and padding 1 over `batch` independent sequences: in is
// [batch][length][In], the result [batch][outLength][Out], ReLU applied.
template <int In, int Out>
void convolve(const std::vector<double>& in, int batch, int length, int stride, const std::vector<double>& weights,
              const std::vector<double>& bias, std::vector<double>& result, int& outLength, std::vector<double>& columns)
{
    constexpr int kernel = 3;
    constexpr int width = In * kernel;
    // Padding is 1 on each side, so for length 4 and stride 2 this gives (4 + 2 - 3) / 2 + 1 = 2.
    outLength = (length + 2 - kernel) / stride + 1;
    const int rows = batch * outLength;
    // columns is filled with zeros, so kernel taps that fall in the padding stay 0. dense then
    // skips them.
    columns.assign(std::size_t(rows) * width, 0.0);
    for (int b = 0; b < batch; ++b) {
        for (int t = 0; t < outLength; ++t) {
            double* column = columns.data() + std::size_t(b * outLength + t) * width;
            for (int k = 0; k < kernel; ++k) {
                const int source = t * stride + k - 1;
                if (source < 0 || source >= length)
                    continue;
                const double* x = in.data() + std::size_t(b * length + source) * In;
                for (int c = 0; c < In; ++c)
                    column[c * kernel + k] = x[c];
            }
        }
    }
    result.resize(std::size_t(rows) * Out);
    dense<Out>(columns.data(), rows, width, weights.data(), bias.data(), result.data());
    for (double& y : result)
        y = std::max(y, 0.0);
}

} // namespace

// readOnnxInitializers already puts the path into its own errors, and those are thrown again
// unchanged. Errors from fromInitializers get the path added here.
std::shared_ptr<const SileroVad> SileroVad::load(const std::filesystem::path& path)
{
    try {
        return fromInitializers(readOnnxInitializers(path));
    } catch (const ModelFileError& error) {
        const std::string what = error.what();
        if (what.find(path.string()) != std::string::npos)
            throw;
        throw ModelFileError(path.string() + ": " + what);
    }
}

std::shared_ptr<const SileroVad> SileroVad::fromInitializers(std::vector<OnnxTensor> tensors)
{
    Weights weights(std::move(tensors));
    std::shared_ptr<SileroVad> vad(new SileroVad());
    // The basis [258][1][256] is read as 258 rows of 256 samples. Transposed, dense maps a frame
    // to 258 values: 129 in the first half and 129 in the second, which process combines into
    // magnitudes.
    vad->basis_ = transposed(weights.take("model.stft.forward_basis_buffer", {2 * bins, 1, fftSize}), 2 * bins, fftSize);
    // The channel counts must match the template arguments of the convolve calls in process.
    const int channels[5] = {bins, 128, 64, 64, 128};
    const int strides[4] = {1, 2, 2, 1};
    for (int i = 0; i < 4; ++i) {
        const std::string prefix = "model.encoder." + std::to_string(i) + ".reparam_conv.";
        Conv& conv = vad->encoder_[i];
        conv.in = channels[i];
        conv.out = channels[i + 1];
        conv.stride = strides[i];
        conv.weight = transposed(weights.take(prefix + "weight", {conv.out, conv.in, 3}), conv.out, conv.in * 3);
        const auto bias = weights.take(prefix + "bias", {conv.out});
        conv.bias.assign(bias.begin(), bias.end());
    }
    vad->weightIh_ = transposed(weights.take("model.decoder.rnn.weight_ih", {gates, hiddenSize}), gates, hiddenSize);
    vad->weightHh_ = transposed(weights.take("model.decoder.rnn.weight_hh", {gates, hiddenSize}), gates, hiddenSize);
    const auto biasIh = weights.take("model.decoder.rnn.bias_ih", {gates});
    const auto biasHh = weights.take("model.decoder.rnn.bias_hh", {gates});
    // The two LSTM biases are always used together, so they are added once here, in double, and go
    // in with the input projection.
    vad->biasSum_.resize(gates);
    for (int i = 0; i < gates; ++i)
        vad->biasSum_[i] = double(biasIh[i]) + double(biasHh[i]);
    // Shape [1][hiddenSize][1] is a one-wide convolution, which process uses as a dot product with
    // the hidden state.
    const auto outWeight = weights.take("model.decoder.decoder.2.weight", {1, hiddenSize, 1});
    vad->outWeight_.assign(outWeight.begin(), outWeight.end());
    vad->outBias_ = weights.take("model.decoder.decoder.2.bias", {1})[0];
    return vad;
}

// windowProbabilities is optional. If it is empty, process gets null and only the maximum is
// returned.
float SileroVad::processChunk(std::span<const float> chunk, StreamState& state,
                              std::span<float> windowProbabilities) const
{
    if (chunk.size() != std::size_t(chunkSize))
        throw std::invalid_argument("a voice-activity chunk holds 4096 samples");
    if (!windowProbabilities.empty() && windowProbabilities.size() != std::size_t(windowsPerChunk))
        throw std::invalid_argument("a voice-activity chunk has 8 window probabilities");
    return process(chunk.data(), windowsPerChunk, state,
                   windowProbabilities.empty() ? nullptr : windowProbabilities.data());
}

float SileroVad::processWindow(std::span<const float> window, StreamState& state) const
{
    if (window.size() != std::size_t(windowSize))
        throw std::invalid_argument("a voice-activity window holds 512 samples");
    return process(window.data(), 1, state, nullptr);
}

// The convolutional part of every window depends only on samples, so all windows of a chunk go
// through it together; only the LSTM runs window after window.
float SileroVad::process(const float* samples, int windows, StreamState& state, float* windowProbabilities) const
{
    const int frameCount = windows * framesPerWindow;
    std::vector<double> frames(std::size_t(frameCount) * fftSize);
    // 64 + 512 + 64 = 640 samples. The four frames start at 0, 128, 256 and 384, and the last one
    // ends exactly at 640.
    float padded[contextSize + windowSize + contextSize];
    // The first window uses the state's context. Each later window uses the last 64 samples of the
    // window before it, the same thing a run of single-window calls would see.
    const float* context = state.context.data();
    for (int w = 0; w < windows; ++w) {
        const float* window = samples + std::size_t(w) * windowSize;
        std::memcpy(padded, context, contextSize * sizeof(float));
        std::memcpy(padded + contextSize, window, windowSize * sizeof(float));
        // Reflection on the right, without repeating the edge sample.
        constexpr int last = contextSize + windowSize - 1;
        // With last = 575: padded[576] = padded[574], padded[577] = padded[573], and so on.
        for (int m = 0; m < contextSize; ++m)
            padded[last + 1 + m] = padded[last - 1 - m];
        for (int f = 0; f < framesPerWindow; ++f)
            std::copy_n(padded + f * hopSize, fftSize, frames.data() + std::size_t(w * framesPerWindow + f) * fftSize);
        context = window + windowSize - contextSize;
    }
    // The last 64 samples of this input become the context for the next call.
    std::array<float, contextSize> nextContext;
    std::memcpy(nextContext.data(), context, contextSize * sizeof(float));
    state.context = nextContext;

    std::vector<double> spectrum(std::size_t(frameCount) * 2 * bins);
    // Frames [frameCount][256] times basis [256][258]. Each frame is projected onto all 258 basis
    // rows.
    dense<2 * bins>(frames.data(), frameCount, fftSize, basis_.data(), nullptr, spectrum.data());
    std::vector<double> activation(std::size_t(frameCount) * bins);
    for (int f = 0; f < frameCount; ++f) {
        const double* s = spectrum.data() + std::size_t(f) * 2 * bins;
        double* m = activation.data() + std::size_t(f) * bins;
        for (int k = 0; k < bins; ++k)
            m[k] = std::sqrt(s[k] * s[k] + s[bins + k] * s[bins + k]);
    }

    // Each window is a separate sequence of four frames. Over the layers the lengths go 4 → 4 → 2
    // → 1 → 1.
    int length = framesPerWindow;
    std::vector<double> next, columns;
    // Swapping keeps the results in activation, and lets next and columns be reused from layer to
    // layer instead of allocated anew.
    const auto layer = [&](auto convolveLayer, const Conv& conv) {
        int outLength = 0;
        convolveLayer(activation, windows, length, conv.stride, conv.weight, conv.bias, next, outLength, columns);
        activation.swap(next);
        length = outLength;
    };
    layer(convolve<bins, 128>, encoder_[0]);
    layer(convolve<128, 64>, encoder_[1]);
    layer(convolve<64, 64>, encoder_[2]);
    layer(convolve<64, 128>, encoder_[3]);
    // length is now 1: one 128-vector per window.

    std::vector<double> inputGates(std::size_t(windows) * gates);
    // The input projection and both biases for all windows at once, since they do not depend on
    // the recurrence.
    dense<gates>(activation.data(), windows, hiddenSize, weightIh_.data(), biasSum_.data(), inputGates.data());

    float best = 0;
    std::array<double, gates> g;
    std::array<double, hiddenSize> h;
    std::copy(state.h.begin(), state.h.end(), h.begin());
    for (int w = 0; w < windows; ++w) {
        // The bias argument here is this window's input part, so g is the input part plus h · Whh.
        dense<gates>(h.data(), 1, hiddenSize, weightHh_.data(), inputGates.data() + std::size_t(w) * gates, g.data());
        double logit = outBias_;
        for (int j = 0; j < hiddenSize; ++j) {
            const double inGate = sigmoid(g[j]);
            const double forgetGate = sigmoid(g[hiddenSize + j]);
            const double cell = std::tanh(g[2 * hiddenSize + j]);
            const double outGate = sigmoid(g[3 * hiddenSize + j]);
            // The state is kept in float between windows, as it is between chunks, so a chunk
            // gives the same result as its eight windows one by one.
            state.c[j] = float(forgetGate * state.c[j] + inGate * cell);
            state.h[j] = float(outGate * std::tanh(double(state.c[j])));
            h[j] = state.h[j];
            // ReLU of the new hidden state, then a dot product with the output weights. The sum
            // goes into the logit that starts at outBias_.
            logit += outWeight_[j] * std::max(h[j], 0.0);
        }
        const float probability = float(sigmoid(logit));
        if (windowProbabilities)
            windowProbabilities[w] = probability;
        // The chunk's result is the largest window probability. windowProbabilities, when given,
        // holds each one.
        best = w == 0 ? probability : std::max(best, probability);
    }
    return best;
}

} // namespace korvel::vad
