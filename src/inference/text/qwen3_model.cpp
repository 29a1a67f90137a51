#include "inference/text/qwen3_model.h"

#include "inference/text/activations.h"
#include "inference/text/attention.h"
#include "inference/text/page_buffer.h"

#include "inference/tensor/cpu_relax.h"
#include "inference/tensor/job_phases.h"
#include "inference/tensor/safetensors.h"
#include "inference/tensor/thread_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <set>

namespace korvel::text {

namespace {

using nlohmann::json;

int intField(const json& config, const char* key)
{
    if (!config.contains(key) || !config[key].is_number_integer())
        throw ModelError(std::string("The model's config.json lacks ") + key);
    return config[key].get<int>();
}

// The norms (rmsNorm) and the rotation are element-wise steps of activations.h: the same values
// on every kernel path, in the decoded step and the prefill alike.
void rope(float* x, const float* cosines, const float* sines, int dim) { rotateHalves(x, cosines, sines, dim); }

class WeightReader {
public:
    explicit WeightReader(const std::filesystem::path& folder) : folder_(folder)
    {
        const auto index = folder / "model.safetensors.index.json";
        std::set<std::string> files;
        if (std::filesystem::exists(index)) {
            std::ifstream in(index);
            json parsed;
            try {
                parsed = json::parse(in);
            } catch (const std::exception& error) {
                throw ModelError("The model's weight index " + index.string() + " is not valid JSON: " + error.what());
            }
            for (auto& [name, file] : parsed.at("weight_map").items())
                files.insert(file.get<std::string>());
        } else if (std::filesystem::exists(folder / "model.safetensors")) {
            files.insert("model.safetensors");
        } else {
            for (const auto& entry : std::filesystem::directory_iterator(folder)) {
                const std::string name = entry.path().filename().string();
                if (name.rfind("model", 0) == 0 && entry.path().extension() == ".safetensors")
                    files.insert(name);
            }
        }
        if (files.empty())
            throw ModelError("The model folder " + folder.string() + " has no weights (model.safetensors)");
        for (const std::string& name : files) {
            if (name.find('/') != std::string::npos || name.find("..") != std::string::npos)
                throw ModelError("The model's weight index names an unsafe file: " + name);
            const auto path = folder / name;
            if (!std::filesystem::exists(path))
                throw ModelError("The model file " + path.string() + " is missing");
            auto file = tensor::SafeTensorsFile::open(path);
            for (const std::string& tensorName : file->names())
                byName_[tensorName] = file;
            files_.push_back(file);
        }
    }

    bool contains(const std::string& name) const { return byName_.count(name) > 0; }

    const tensor::SafeTensorsFile& file(const std::string& name) const
    {
        auto it = byName_.find(name);
        if (it == byName_.end())
            throw ModelError("The model weights lack the tensor " + name);
        return *it->second;
    }

    QuantMatrix matrix(const std::string& prefix, int rows, int columns) const
    {
        const std::string w = prefix + ".weight", s = prefix + ".scales", b = prefix + ".biases";
        if (contains(w) && !contains(s))
            throw ModelError("The model weight " + w + " is not 4-bit quantised; only 4-bit models run here");
        const auto& wi = file(w).info(w);
        const auto& si = file(s).info(s);
        const auto& bi = file(b).info(b);
        const std::vector<std::int64_t> packed{rows, columns / 8}, grouped{rows, columns / groupSize};
        if (wi.dtype != tensor::DType::U32 || wi.shape != packed)
            throw ModelError("The model weight " + w + " has an unexpected type or shape");
        if (si.shape != grouped || bi.shape != grouped || si.dtype != bi.dtype)
            throw ModelError("The model scales or biases of " + prefix + " have an unexpected shape");
        QuantMatrix m;
        m.rows = rows;
        m.columns = columns;
        m.weight = reinterpret_cast<const std::uint8_t*>(file(w).bytes(w).data());
        m.scales = file(s).bytes(s).data();
        m.biases = file(b).bytes(b).data();
        switch (si.dtype) {
        case tensor::DType::BF16: m.scaleType = ScaleType::bf16; break;
        case tensor::DType::F16: m.scaleType = ScaleType::f16; break;
        case tensor::DType::F32: m.scaleType = ScaleType::f32; break;
        default: throw ModelError("The model scales of " + prefix + " have an unsupported type");
        }
        return m;
    }

    std::vector<float> vector(const std::string& name, int size) const
    {
        try {
            return file(name).floats(name, {size});
        } catch (const tensor::SafeTensorsError& error) {
            throw ModelError(error.what());
        }
    }

private:
    std::filesystem::path folder_;
    std::vector<std::shared_ptr<tensor::SafeTensorsFile>> files_;
    std::map<std::string, std::shared_ptr<tensor::SafeTensorsFile>> byName_;
};

// The rotation angles of count positions from first, [position][headDim / 2] each. In
// double: positions reach tens of thousands and the base is large.
void ropeTable(const Qwen3Config& c, int first, int count, float* cosines, float* sines)
{
    const int half = c.headDim / 2;
    for (int t = 0; t < count; ++t)
        for (int j = 0; j < half; ++j) {
            const double inverseFrequency = std::exp(-double(j) * std::log(c.ropeTheta) / double(half));
            const double angle = double(first + t) * inverseFrequency;
            cosines[std::size_t(t) * std::size_t(half) + std::size_t(j)] = float(std::cos(angle));
            sines[std::size_t(t) * std::size_t(half) + std::size_t(j)] = float(std::sin(angle));
        }
}

// Lets the pages of a mapped range go: the file still holds them (the mapping is private and
// never written, so a later read would fault them back in unchanged).
void dropPages(const void* data, std::size_t bytes)
{
    const std::uintptr_t page = std::uintptr_t(::sysconf(_SC_PAGESIZE));
    const std::uintptr_t begin = std::uintptr_t(data) / page * page;
    const std::uintptr_t end = (std::uintptr_t(data) + bytes + page - 1) / page * page;
    ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

// A step's buffers: left uninitialised, as every value is written before it is read (clearing
// them would be serial work at the start of every step).
class Scratch {
public:
    explicit Scratch(std::size_t n) : data_(new float[n]) {}
    float* data() { return data_.get(); }
    const float* data() const { return data_.get(); }
    float& operator[](std::size_t i) { return data_[i]; }

private:
    std::unique_ptr<float[]> data_;
};

// Up to this many tokens take the single-dispatch step and the small-batch kernels: a verify
// pass of drafts, or a short message.
constexpr int smallStepTokens = 8;
// A prefill of up to this many tokens (a dictation's message) keeps its buffers for the next.
constexpr int keptBufferTokens = 160;

// Row ranges of a product split for the pool: a few per thread to balance, in multiples of 16
// rows so each stays long enough for the kernels' row blocks and the prefetcher.
std::vector<std::pair<int, int>> rowChunks(int rows, unsigned threads)
{
    const int size = std::max(16, (rows / int(threads * 4) + 15) / 16 * 16);
    std::vector<std::pair<int, int>> chunks;
    for (int r = 0; r < rows; r += size)
        chunks.emplace_back(r, std::min(rows, r + size));
    return chunks;
}

// One decoded token, or a few (a verify pass of drafts), in a single pool dispatch: the
// products, attention and the element-wise steps between them as phases of one job list (see
// JobPhases), three a layer: Q/K/V rows, and per key-value head, once its rows are done, the
// head norms, rotation and the cache rows, then its attention in parts of its positions with
// the output quantised, then the output projection over its columns, each head's sums added to
// the residual range by range in head order; the feed-forward block in slices of its width,
// each slice's down projection summed on its own, then a short phase adding those sums range
// by range in slice order. The norms and quantised inputs between them are the phases'
// finishing steps. The products stream each weight once for all the tokens; no sum depends on
// which thread ran what.
std::vector<float> smallStep(const Qwen3Config& c, const Qwen3Weights& w, tensor::ComputePool& pool,
                             std::span<const int> tokens, PromptCache& cache, bool allPositions)
{
    const int D = c.hiddenSize, H = c.heads, Hkv = c.kvHeads, d = c.headDim, F = c.intermediateSize;
    const int qWidth = H * d, kvWidth = Hkv * d, group = H / Hkv, half = d / 2;
    const int L = int(tokens.size());
    const std::size_t uL = std::size_t(L);
    const int offset = cache[0]->offset();
    auto buffer = [&](int n) { return Scratch(uL * std::size_t(n)); };
    Scratch h = buffer(D), x = buffer(D), q = buffer(qWidth), k = buffer(kvWidth), v = buffer(kvWidth),
            attention = buffer(qWidth), projected = buffer(D), gate = buffer(F), up = buffer(F), cosines = buffer(half),
            sines = buffer(half);
    for (int t = 0; t < L; ++t)
        w.embedding.dequantizeRow(tokens[std::size_t(t)], &h[std::size_t(t) * std::size_t(D)]);
    ropeTable(c, offset, L, cosines.data(), sines.data());
    const QuantMatrix& head = w.outputHead ? *w.outputHead : w.embedding;
    const int outputs = allPositions ? L : 1;
    std::vector<float> logits(std::size_t(outputs) * std::size_t(head.rows));
    QuantizedActivations xq, aq, fq;
    const float attentionScale = 1.0f / std::sqrt(float(d));
    const unsigned threads = pool.threads();

    // The new positions' rows in every layer, filled by the attention phase; given back if the
    // step fails so the cache holds what it held before.
    std::vector<std::pair<float*, float*>> rows;
    for (auto& layer : cache)
        rows.push_back(layer->extend(L));

    // Q/K/V chunks never straddle a key-value head's rows (so a head's attention starts as soon
    // as its own rows are done): the rows of head g are its query heads', its key's and its value's.
    const int qkvRows = qWidth + 2 * kvWidth;
    std::vector<std::pair<int, int>> qkvChunks;
    std::vector<int> qkvHead; // the key-value head each chunk belongs to
    {
        const int perHead = qkvRows / Hkv;
        const int pieces = std::max(1, int((std::size_t(threads) * 4 + std::size_t(Hkv) - 1) / std::size_t(Hkv)));
        const int size = std::max(16, (perHead / pieces + 15) / 16 * 16);
        for (int g = 0; g < Hkv; ++g)
            for (int r = 0; r < perHead; r += size) {
                qkvChunks.emplace_back(g * perHead + r, g * perHead + std::min(perHead, r + size));
                qkvHead.push_back(g);
            }
    }
    const auto headChunks = rowChunks(head.rows, threads);
    // The feed-forward block is one phase of slices of the intermediate width: a slice's gate
    // and up rows, SiLU·up, its share of the down projection's inputs quantised, and that share's
    // products, into sums of the slice's own; then ranges of the residual's rows add every
    // slice's sums (see addSlices). Slices of whole group pairs (a pair of the 512-bit layout is
    // then quantised by one thread), wide first and narrower as the block's groups run out,
    // each a share of what is left: the threads claim them in order, so they finish the phase
    // within a narrow slice of one another, and the wide ones read long runs of each row.
    const int ffGroups = F / groupSize;
    std::vector<std::pair<int, int>> ffRanges;
    for (int g = 0; g < ffGroups;) {
        const int left = ffGroups - g;
        const int width = std::min(left, std::max(2, left / int(threads * 2) / 2 * 2));
        ffRanges.emplace_back(g, g + width);
        g += width;
    }
    const std::size_t ffSlices = ffRanges.size();
    // A block's slices over columns each add into sums of their own, which are then added to
    // the residual row range by row range in the slices' order: the same sums in the same order
    // whichever threads ran the slices, so a step's logits never depend on the scheduling. With
    // each range, the sum of squares of its new residual rows, for the norm that follows.
    const auto sumChunks = rowChunks(D, threads);
    const std::size_t uD = std::size_t(D);
    Scratch ffSums(ffSlices * uL * uD);
    // Where a key-value head's attention output is whole groups of columns, the thread that
    // made it quantises it, and the output projection joins the Q/K/V phase: per head, slices of
    // the projection's rows over that head's columns, into sums of the head's own; the head that
    // finishes a range of rows last adds every head's sums of it to the residual.
    // Otherwise the projection is a phase of its own, over rows, after all the heads.
    const bool headGroups = (group * d) % groupSize == 0;
    const int headColumns = group * d / groupSize; // groups of the projection's columns per head
    std::vector<std::pair<int, int>> oChunks; // per head when joined, else of the whole projection
    {
        const int pieces = headGroups ? std::max(1, int(threads) * 4 / Hkv) : int(threads) * 4;
        const int size = std::max(16, (D / pieces + 15) / 16 * 16);
        for (int r = 0; r < D; r += size)
            oChunks.emplace_back(r, std::min(D, r + size));
    }
    // Per layer and key-value head, how far it is: its rows normed, rotated and in the cache
    // (rowsReady), then its attention output quantised for every token (attended); broken when
    // a step of the phase failed, so that the jobs waiting for a head give up instead (the run
    // then reports the failure).
    enum : std::uint32_t { pending, rowsReady, attended, broken };
    std::vector<std::atomic<std::uint32_t>> headState(std::size_t(c.layers) * std::size_t(Hkv));
    // A head's tokens are attended in a few runs, one job each: a run reads the head's keys and
    // values from memory once and meets them again in the second-level cache for its next
    // tokens; only where the heads are fewer than the threads does a head take several runs.
    const int headRuns = std::clamp(int(threads) / Hkv, 1, L);
    auto runTokens = [&](int run) { return std::pair{L * run / headRuns, L * (run + 1) / headRuns}; };
    std::vector<std::atomic<int>> runsLeft(headState.size());
    for (auto& left : runsLeft)
        left.store(headRuns, std::memory_order_relaxed);
    // A run's positions are read in parts, one job each, where one thread a head would leave
    // the others waiting on it: a head's reading of the cache is a chain of memory stalls
    // (its rows are a whole cache row apart, each in a page of its own). Each part's rows are
    // normalised over its positions; the part that finishes a run last combines them.
    const int visible = offset + 1; // the positions every token of the step sees
    const int headParts = std::clamp(int(threads) * 4 / (Hkv * headRuns), 1, std::max(1, visible / 64));
    // Part p's positions: shares of those every token sees, the last one up to the end.
    auto partPositions = [&](int p) {
        return std::pair{visible * p / headParts, p + 1 == headParts ? offset + L : visible * (p + 1) / headParts};
    };
    Scratch partRows(headParts > 1 ? std::size_t(headParts) * uL * std::size_t(qWidth) : 0),
        partStats(headParts > 1 ? 2 * std::size_t(headParts) * uL * std::size_t(H) : 0);
    std::vector<AttentionPart> parts;
    if (headParts > 1) {
        for (int p = 0; p < headParts; ++p)
            parts.push_back({&partRows[std::size_t(p) * uL * std::size_t(qWidth)],
                             &partStats[std::size_t(2 * p) * uL * std::size_t(H)],
                             &partStats[std::size_t(2 * p + 1) * uL * std::size_t(H)]});
    }
    std::vector<std::atomic<int>> partsLeft(headState.size() * std::size_t(headRuns));
    for (auto& left : partsLeft)
        left.store(headParts, std::memory_order_relaxed);
    auto advance = [&](std::atomic<std::uint32_t>& flag, std::uint32_t state) {
        flag.store(state, std::memory_order_release);
        flag.notify_all();
    };
    // Per layer and range of the output projection's rows, the heads still to add into it.
    std::vector<std::atomic<int>> oLeft(std::size_t(c.layers) * oChunks.size());
    for (auto& left : oLeft)
        left.store(Hkv, std::memory_order_relaxed);
    Scratch oSums(headGroups ? std::size_t(Hkv) * uL * uD : 0);
    auto breakHeads = [&] {
        for (auto& flag : headState)
            advance(flag, broken);
    };
    // Waits until the head has reached `state`; false when the phase failed instead. A short
    // watch, then sleep: on a busy machine a spinning thread would hold the processor that the
    // thread it waits for needs.
    auto reached = [&](std::atomic<std::uint32_t>& flag, std::uint32_t state) {
        std::uint32_t now = flag.load(std::memory_order_acquire);
        if (now >= state)
            return now != broken;
        // As long as the pool's threads watch for a phase: what a head or a block's slices
        // still need is about that long on a quiet machine.
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(30);
        bool watching = true;
        for (unsigned i = 1; now < state; now = flag.load(std::memory_order_acquire), ++i) {
            if (watching) {
                tensor::cpuRelax();
                watching = i % 64 != 0 || std::chrono::steady_clock::now() < until;
            } else {
                flag.wait(now, std::memory_order_acquire);
            }
        }
        return now != broken;
    };
    // Slice buffers [slice][token][D], zeroed over rows [begin, end) for a slice to add into.
    auto cleared = [&](float* sums, int begin, int end) {
        for (std::size_t t = 0; t < uL; ++t)
            std::fill(sums + t * uD + std::size_t(begin), sums + t * uD + std::size_t(end), 0.0f);
        return sums;
    };
    // Adds the slices' sums of rows [begin, end) to the residual in slice order, and keeps the
    // sums of squares of the new rows in slot c.
    std::vector<double> squares(std::max(sumChunks.size(), oChunks.size()) * uL);
    auto addSlices = [&](const float* sums, std::size_t slices, int begin, int end, std::size_t c) {
        for (std::size_t t = 0; t < uL; ++t) {
            float* row = &h[t * uD];
            for (std::size_t sl = 0; sl < slices; ++sl) {
                const float* from = sums + (sl * uL + t) * uD;
                for (int i = begin; i < end; ++i)
                    row[i] += from[i];
            }
            double lanes[4] = {};
            int i = begin;
            for (; i + 4 <= end; i += 4)
                for (int j = 0; j < 4; ++j)
                    lanes[j] += double(row[i + j]) * double(row[i + j]);
            for (; i < end; ++i)
                lanes[0] += double(row[i]) * double(row[i]);
            squares[c * uL + t] = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
        }
    };
    // The norm of tokens [first, L) into x from the sums of squares kept in slots [0, chunks),
    // and x quantised.
    auto normalizeKept = [&](const float* weight, int first, std::size_t chunks) {
        for (int t = first; t < L; ++t) {
            double sum = 0;
            for (std::size_t c = 0; c < chunks; ++c)
                sum += squares[c * uL + std::size_t(t)];
            const float inverse = float(1.0 / std::sqrt(sum / D + double(c.rmsNormEps)));
            const float* row = &h[std::size_t(t) * uD];
            float* out = &x[std::size_t(t - first) * uD];
            for (int i = 0; i < D; ++i)
                out[i] = row[i] * inverse * weight[i];
        }
        xq.quantize(x.data(), L - first, D);
    };
    // Per layer and key-value head, the chunks of its rows still to finish.
    std::vector<std::atomic<int>> headLeft(std::size_t(c.layers) * std::size_t(Hkv));
    for (std::size_t i = 0; i < headLeft.size(); ++i)
        headLeft[i].store(int(qkvChunks.size()) / Hkv, std::memory_order_relaxed);
    tensor::JobPhases phases;
    // The norm of every token before a block, and its input quantised for the products.
    auto normalize = [&](const std::vector<float>& weight) {
        return [&, norm = weight.data()] {
            for (std::size_t t = 0; t < uL; ++t)
                rmsNorm(&h[t * std::size_t(D)], norm, &x[t * std::size_t(D)], D, c.rmsNormEps);
            xq.quantize(x.data(), L, D);
        };
    };
    // A matrix's rows [begin, end) times the activations, into out ([tokens][rows]), then the
    // residual.
    auto product = [&](const QuantMatrix& m, const QuantizedActivations& in, float* out, int begin, int end,
                       bool residual) {
        multiplyRows(m, in, out, begin, end);
        if (residual)
            for (std::size_t t = 0; t < uL; ++t)
                for (int i = begin; i < end; ++i)
                    h[t * std::size_t(D) + std::size_t(i)] += out[t * std::size_t(m.rows) + std::size_t(i)];
    };
    // Key-value head g of layer li once its rows are done: norms, rotation, cache rows.
    auto prepareHead = [&](int li, int g) {
        const Qwen3Layer& l = w.layers[std::size_t(li)];
        for (std::size_t t = 0; t < uL; ++t) {
            const float* cs = &cosines[t * std::size_t(half)];
            const float* sn = &sines[t * std::size_t(half)];
            for (int j = 0; j < group; ++j) {
                float* qh = &q[t * std::size_t(qWidth) + (std::size_t(g) * std::size_t(group) + std::size_t(j)) * std::size_t(d)];
                rmsNorm(qh, l.qNorm.data(), qh, d, c.rmsNormEps);
                rope(qh, cs, sn, d);
            }
            float* kh = &k[t * std::size_t(kvWidth) + std::size_t(g) * std::size_t(d)];
            rmsNorm(kh, l.kNorm.data(), kh, d, c.rmsNormEps);
            rope(kh, cs, sn, d);
            const std::size_t at = t * std::size_t(kvWidth) + std::size_t(g) * std::size_t(d);
            std::copy(kh, kh + d, rows[std::size_t(li)].first + at);
            std::copy(&v[at], &v[at] + d, rows[std::size_t(li)].second + at);
        }
    };
    auto attentionInput = [&](int li) {
        AttentionInput in;
        in.queries = q.data();
        in.tokens = L;
        in.keys = cache[std::size_t(li)]->keys();
        in.values = cache[std::size_t(li)]->values();
        in.positions = offset + L;
        in.heads = H;
        in.kvHeads = Hkv;
        in.headDim = d;
        in.scale = attentionScale;
        return in;
    };
    phases.add(0, {}, [&, first = normalize(w.layers[0].inputNorm)] {
        first();
        aq.prepare(attention.data(), L, qWidth);
    });
    for (int li = 0; li < c.layers; ++li) {
        const Qwen3Layer& layer = w.layers[std::size_t(li)];
        auto qkvJob = [&, li](std::size_t i) {
                const Qwen3Layer& l = w.layers[std::size_t(li)];
                const int g = qkvHead[i];
                const int perHead = qkvRows / Hkv;
                // Head g's rows in the three matrices, in this order: its query heads, key, value.
                const std::pair<const QuantMatrix*, float*> parts[] = {{&l.q, q.data()}, {&l.k, k.data()}, {&l.v, v.data()}};
                const int firsts[] = {g * group * d, g * d, g * d};
                const int counts[] = {group * d, d, d};
                int at = g * perHead;
                for (int p = 0; p < 3; ++p) {
                    const int b = std::max(qkvChunks[i].first - at, 0), e = std::min(qkvChunks[i].second - at, counts[p]);
                    if (b < e)
                        product(*parts[p].first, xq, parts[p].second, firsts[p] + b, firsts[p] + e, false);
                    at += counts[p];
                }
                const std::size_t slot = std::size_t(li) * std::size_t(Hkv) + std::size_t(g);
                if (headLeft[slot].fetch_sub(1, std::memory_order_acq_rel) == 1) {
                    prepareHead(li, g);
                    if (headGroups)
                        advance(headState[slot], rowsReady);
                    else
                        attendGroup(attentionInput(li), g, 0, L, attention.data());
                }
        };
        auto afterAttention = [&, li, next = normalize(layer.postAttentionNorm)] {
            if (headGroups)
                normalizeKept(w.layers[std::size_t(li)].postAttentionNorm.data(), 0, oChunks.size());
            else
                next();
            fq.prepare(gate.data(), L, F);
        };
        if (headGroups) {
            // Jobs are claimed in order: every Q/K/V chunk is taken before the first attention
            // job and every attention job before the first slice of the projection, so a job
            // waits only for jobs already running.
            const std::size_t qkvJobs = qkvChunks.size(),
                              attentionJobs = std::size_t(Hkv) * std::size_t(headRuns) * std::size_t(headParts),
                              perHead = oChunks.size();
            phases.add(
                qkvJobs + attentionJobs + std::size_t(Hkv) * perHead,
                [&, li, qkvJob, qkvJobs, attentionJobs, perHead](std::size_t i) {
                    try {
                        if (i < qkvJobs) {
                            qkvJob(i);
                            return;
                        }
                        if (i < qkvJobs + attentionJobs) {
                            const std::size_t a = i - qkvJobs, part = a % std::size_t(headParts),
                                              run = a / std::size_t(headParts) % std::size_t(headRuns);
                            const int g = int(a / (std::size_t(headParts) * std::size_t(headRuns)));
                            const auto [t0, t1] = runTokens(int(run));
                            const std::size_t slot = std::size_t(li) * std::size_t(Hkv) + std::size_t(g);
                            if (!reached(headState[slot], rowsReady))
                                return;
                            const AttentionInput in = attentionInput(li);
                            if (headParts == 1) {
                                attendGroup(in, g, t0, t1, attention.data());
                            } else {
                                const auto [p0, p1] = partPositions(int(part));
                                attendGroupPart(in, g, t0, t1, p0, p1, parts[part]);
                                if (partsLeft[slot * std::size_t(headRuns) + run].fetch_sub(1, std::memory_order_acq_rel) != 1)
                                    return;
                                combineAttentionParts(in, g, t0, t1, parts, attention.data());
                            }
                            aq.quantizeGroups(g * headColumns, (g + 1) * headColumns, t0, t1);
                            if (runsLeft[slot].fetch_sub(1, std::memory_order_acq_rel) == 1)
                                advance(headState[slot], attended);
                            return;
                        }
                        const int g = int((i - qkvJobs - attentionJobs) / perHead);
                        const std::size_t chunk = (i - qkvJobs - attentionJobs) % perHead;
                        const auto [begin, end] = oChunks[chunk];
                        if (!reached(headState[std::size_t(li) * std::size_t(Hkv) + std::size_t(g)], attended))
                            return;
                        float* sums = &oSums[std::size_t(g) * uL * uD];
                        multiplyColumns(w.layers[std::size_t(li)].o, aq, cleared(sums, begin, end), begin, end,
                                        g * headColumns, (g + 1) * headColumns);
                        // The head that finishes a range of rows last adds every head's sums.
                        if (oLeft[std::size_t(li) * perHead + chunk].fetch_sub(1, std::memory_order_acq_rel) == 1)
                            addSlices(oSums.data(), std::size_t(Hkv), begin, end, chunk);
                    } catch (...) {
                        // A chunk that failed never readies its head, and the jobs after it are
                        // skipped: nothing may wait for a head any more.
                        breakHeads();
                        throw;
                    }
                },
                afterAttention);
        } else {
            phases.add(qkvChunks.size(), qkvJob, [&] { aq.quantize(attention.data(), L, qWidth); });
            phases.add(
                oChunks.size(),
                [&, li](std::size_t i) {
                    product(w.layers[std::size_t(li)].o, aq, projected.data(), oChunks[i].first, oChunks[i].second, true);
                },
                afterAttention);
        }
        const bool last = li + 1 == c.layers;
        phases.add(ffSlices, [&, li](std::size_t i) {
            const Qwen3Layer& l = w.layers[std::size_t(li)];
            const auto [g0, g1] = ffRanges[i];
            const int begin = g0 * groupSize, end = g1 * groupSize;
            multiplyRows(l.gate, xq, gate.data(), begin, end);
            multiplyRows(l.up, xq, up.data(), begin, end);
            for (std::size_t t = 0; t < uL; ++t)
                siluMul(gate.data() + t * std::size_t(F) + std::size_t(begin), up.data() + t * std::size_t(F) + std::size_t(begin),
                        std::size_t(end - begin));
            fq.quantizeGroups(g0, g1);
            multiplyColumns(l.down, fq, cleared(&ffSums[i * uL * uD], 0, D), 0, D, g0, g1);
        });
        // The slices' sums added by ranges of rows, a phase of its own: a thread that waits for
        // the slices then holds no job that the others would wait for in turn.
        phases.add(
            sumChunks.size(),
            [&](std::size_t i) { addSlices(ffSums.data(), ffSlices, sumChunks[i].first, sumChunks[i].second, i); },
            last ? tensor::JobPhases::Step([&] {
                // The head reads only the positions whose logits are asked for.
                normalizeKept(w.norm.data(), L - outputs, sumChunks.size());
            })
                 : tensor::JobPhases::Step([&, li] {
                       normalizeKept(w.layers[std::size_t(li) + 1].inputNorm.data(), 0, sumChunks.size());
                       aq.prepare(attention.data(), L, qWidth);
                   }));
    }
    phases.add(headChunks.size(), [&](std::size_t i) {
        product(head, xq, logits.data(), headChunks[i].first, headChunks[i].second, false);
    });
    try {
        phases.run(pool);
    } catch (...) {
        for (auto& layer : cache)
            layer->trim(L);
        throw;
    }
    return logits;
}

} // namespace

Qwen3Config Qwen3Config::fromJson(const json& config)
{
    const std::string type = config.value("model_type", std::string());
    if (type != "qwen3")
        throw ModelError("Unsupported model architecture \"" + type + "\": this runtime runs Qwen3 models");
    Qwen3Config c;
    c.hiddenSize = intField(config, "hidden_size");
    c.layers = intField(config, "num_hidden_layers");
    c.heads = intField(config, "num_attention_heads");
    c.kvHeads = config.contains("num_key_value_heads") ? intField(config, "num_key_value_heads") : c.heads;
    c.headDim = config.contains("head_dim") ? intField(config, "head_dim") : (c.heads ? c.hiddenSize / c.heads : 0);
    c.intermediateSize = intField(config, "intermediate_size");
    c.vocabSize = intField(config, "vocab_size");
    c.ropeTheta = config.value("rope_theta", 1000000.0);
    c.rmsNormEps = config.value("rms_norm_eps", 1e-6f);
    c.tiedEmbeddings = config.value("tie_word_embeddings", true);
    if (config.contains("rope_scaling") && !config["rope_scaling"].is_null()) {
        const json& scaling = config["rope_scaling"];
        const std::string kind = scaling.value("type", scaling.value("rope_type", std::string()));
        if (kind != "default")
            throw ModelError("Unsupported model option: rope_scaling \"" + kind + "\"");
    }
    if (config.value("use_sliding_window", false))
        throw ModelError("Unsupported model option: use_sliding_window");
    const json* quantization = config.contains("quantization")          ? &config["quantization"]
                               : config.contains("quantization_config") ? &config["quantization_config"]
                                                                        : nullptr;
    if (!quantization)
        throw ModelError("Unsupported model: the weights are not quantised (only 4-bit models run here)");
    if (quantization->value("group_size", 0) != groupSize || quantization->value("bits", 0) != 4 ||
        quantization->value("mode", std::string("affine")) != "affine")
        throw ModelError("Unsupported model quantisation: only affine 4-bit with groups of 64 runs here");
    if (c.layers <= 0 || c.heads <= 0 || c.kvHeads <= 0 || c.heads % c.kvHeads != 0 || c.headDim <= 0 ||
        c.headDim % 2 != 0 || c.vocabSize <= 0)
        throw ModelError("The model's config.json has inconsistent sizes");
    for (int width : {c.hiddenSize, c.intermediateSize, c.heads * c.headDim})
        if (width <= 0 || width % groupSize != 0)
            throw ModelError("The model's widths are not multiples of the quantisation group size");
    if (config.contains("eos_token_id")) {
        const json& eos = config["eos_token_id"];
        if (eos.is_number_integer())
            c.eosTokenIds.push_back(eos.get<int>());
        else if (eos.is_array())
            for (const json& id : eos)
                c.eosTokenIds.push_back(id.get<int>());
    }
    return c;
}

std::size_t Qwen3Weights::quantizedBytes() const
{
    auto size = [](const QuantMatrix& m) {
        const std::size_t scaleBytes = m.scaleType == ScaleType::f32 ? 4 : 2;
        return std::size_t(m.rows) * std::size_t(m.columns) / 2 + 2 * std::size_t(m.rows) * std::size_t(m.groups()) * scaleBytes;
    };
    std::size_t total = size(embedding) + (outputHead ? size(*outputHead) : 0);
    for (const Qwen3Layer& l : layers)
        total += size(l.q) + size(l.k) + size(l.v) + size(l.o) + size(l.gate) + size(l.up) + size(l.down);
    return total;
}

struct Qwen3Model::PrefillBuffers {
    PageBuffer floats; // the activations, residual, rotation angles and products, one after another
    PageBuffer keysT;  // the attention's keys laid out for its score tiles, one layer at a time
    QuantizedActivations xq;
};

Qwen3Model::~Qwen3Model() = default;

Qwen3Model::Qwen3Model(Qwen3Config config, Qwen3Weights weights, tensor::ComputePool& pool)
    : config_(std::move(config)), weights_(std::move(weights)), pool_(pool), buffers_(std::make_unique<PrefillBuffers>())
{
    // Weights given in the files' layout are packed here (load packs them as it reads).
    auto pack = [&](QuantMatrix& m) {
        if (!m.rowBlocks)
            weights_.owners.push_back(packRowBlocks(m, pool));
    };
    pack(weights_.embedding);
    if (weights_.outputHead)
        pack(*weights_.outputHead);
    for (Qwen3Layer& l : weights_.layers)
        for (QuantMatrix* m : {&l.q, &l.k, &l.v, &l.o, &l.gate, &l.up, &l.down})
            pack(*m);
}

std::shared_ptr<Qwen3Model> Qwen3Model::load(const std::filesystem::path& folder, tensor::ComputePool& pool)
{
    const auto configPath = folder / "config.json";
    std::ifstream in(configPath);
    if (!in)
        throw ModelError("The model file " + configPath.string() + " is missing");
    json parsed;
    try {
        parsed = json::parse(in);
    } catch (const std::exception& error) {
        throw ModelError("The model's config.json is not valid JSON: " + std::string(error.what()));
    }
    Qwen3Config c = Qwen3Config::fromJson(parsed);
    WeightReader reader(folder);
    Qwen3Weights w;
    const int D = c.hiddenSize, F = c.intermediateSize, qWidth = c.heads * c.headDim, kvWidth = c.kvHeads * c.headDim;
    // Each matrix is repacked for the kernels as it is read, and its file pages are let go
    // at once, so the load never holds much more than one copy of the weights.
    auto matrix = [&](const std::string& prefix, int rows, int columns) {
        QuantMatrix m = reader.matrix(prefix, rows, columns);
        const QuantMatrix source = m;
        w.owners.push_back(packRowBlocks(m, pool));
        dropPages(source.weight, std::size_t(rows) * std::size_t(columns) / 2);
        const std::size_t scaleBytes = std::size_t(rows) * std::size_t(source.groups()) * source.scaleBytes();
        dropPages(source.scales, scaleBytes);
        dropPages(source.biases, scaleBytes);
        return m;
    };
    w.embedding = matrix("model.embed_tokens", c.vocabSize, D);
    if (reader.contains("lm_head.weight"))
        w.outputHead = matrix("lm_head", c.vocabSize, D);
    else if (!c.tiedEmbeddings)
        throw ModelError("The model weights lack the tensor lm_head.weight");
    for (int i = 0; i < c.layers; ++i) {
        const std::string p = "model.layers." + std::to_string(i) + ".";
        Qwen3Layer l;
        l.q = matrix(p + "self_attn.q_proj", qWidth, D);
        l.k = matrix(p + "self_attn.k_proj", kvWidth, D);
        l.v = matrix(p + "self_attn.v_proj", kvWidth, D);
        l.o = matrix(p + "self_attn.o_proj", D, qWidth);
        l.gate = matrix(p + "mlp.gate_proj", F, D);
        l.up = matrix(p + "mlp.up_proj", F, D);
        l.down = matrix(p + "mlp.down_proj", D, F);
        l.inputNorm = reader.vector(p + "input_layernorm.weight", D);
        l.postAttentionNorm = reader.vector(p + "post_attention_layernorm.weight", D);
        l.qNorm = reader.vector(p + "self_attn.q_norm.weight", c.headDim);
        l.kNorm = reader.vector(p + "self_attn.k_norm.weight", c.headDim);
        w.layers.push_back(std::move(l));
    }
    w.norm = reader.vector("model.norm.weight", D);
    // Nothing reads the files any more: the matrices are packed copies, the vectors copies.
    return std::make_shared<Qwen3Model>(std::move(c), std::move(w), pool);
}

PromptCache Qwen3Model::makeCache() const
{
    PromptCache cache;
    for (int i = 0; i < config_.layers; ++i)
        cache.push_back(std::make_shared<KVCache>(config_.kvHeads, config_.headDim));
    return cache;
}

std::vector<float> Qwen3Model::forward(std::span<const int> tokens, PromptCache& cache, bool allPositions) const
{
    const Qwen3Config& c = config_;
    const int L = static_cast<int>(tokens.size());
    if (L == 0)
        throw std::invalid_argument("forward needs at least one token");
    if (cache.size() != std::size_t(c.layers))
        throw KVCacheError("The key-value cache has " + std::to_string(cache.size()) + " layers; the model has " +
                           std::to_string(c.layers));
    for (const auto& layer : cache)
        if (layer->kvHeads() != c.kvHeads || layer->headDim() != c.headDim || layer->offset() != cache[0]->offset())
            throw KVCacheError("The key-value cache does not fit this model");
    if (L <= smallStepTokens) {
        for (int token : tokens)
            if (token < 0 || token >= weights_.embedding.rows)
                throw std::out_of_range("token id " + std::to_string(token) + " is outside the vocabulary");
        return smallStep(c, weights_, pool_, tokens, cache, allPositions);
    }
    const int D = c.hiddenSize, H = c.heads, Hkv = c.kvHeads, d = c.headDim, F = c.intermediateSize;
    const int qWidth = H * d, kvWidth = Hkv * d;
    const int offset = cache[0]->offset();
    const std::size_t uL = std::size_t(L);

    // The buffers of the last prefill are reused when free (a second caller at the same time
    // gets its own), so a prefill neither faults in nor clears fresh pages; those of a long
    // prompt are let go at the end.
    std::unique_lock lock(buffersMutex_, std::try_to_lock);
    PrefillBuffers own;
    PrefillBuffers& b = lock.owns_lock() ? *buffers_ : own;
    for (int token : tokens)
        if (token < 0 || token >= weights_.embedding.rows)
            throw std::out_of_range("token id " + std::to_string(token) + " is outside the vocabulary");
    const int half = d / 2;
    const int first = allPositions ? 0 : L - 1;
    const int rows = L - first;
    // The float arrays, one after another in one buffer, each from a 64-byte boundary.
    const std::size_t sizes[] = {uL * std::size_t(D),       uL * std::size_t(D),      uL * std::size_t(half),
                                 uL * std::size_t(half),    uL * std::size_t(qWidth), uL * std::size_t(kvWidth),
                                 uL * std::size_t(kvWidth), uL * std::size_t(qWidth), uL * std::size_t(D),
                                 uL * std::size_t(F),       uL * std::size_t(F),      std::size_t(rows) * std::size_t(D)};
    constexpr std::size_t arrayCount = std::size(sizes);
    std::size_t total = 0;
    for (std::size_t n : sizes)
        total += (n + 15) / 16 * 16;
    float* arrays[arrayCount];
    float* next = b.floats.floats(total);
    for (std::size_t i = 0; i < arrayCount; ++i) {
        arrays[i] = next;
        next += (sizes[i] + 15) / 16 * 16;
    }
    float* const h = arrays[0];
    float* const x = arrays[1];
    float* const cosines = arrays[2];
    float* const sines = arrays[3];
    float* const q = arrays[4];
    float* const k = arrays[5];
    float* const v = arrays[6];
    float* const attention = arrays[7];
    float* const projected = arrays[8];
    float* const gate = arrays[9];
    float* const up = arrays[10];
    float* const normed = arrays[11];

    // The embedding rows and the rotation angles (a few thousand sines and cosines in double)
    // over the pool.
    pool_.parallelFor(uL, 8, [&](std::size_t begin, std::size_t end) {
        for (std::size_t t = begin; t < end; ++t)
            weights_.embedding.dequantizeRow(tokens[t], &h[t * std::size_t(D)]);
        ropeTable(c, offset + int(begin), int(end - begin), cosines + begin * std::size_t(half), sines + begin * std::size_t(half));
    });

    QuantizedActivations& xq = b.xq;
    const float attentionScale = 1.0f / std::sqrt(float(d));
    // The residual sum, the norm and the quantised inputs of the next product row by row in one
    // dispatch: h += added (unless null), x = the norm of h, xq from x. Each row is still in the
    // first-level cache from one step to the next.
    auto addNormQuantize = [&](const float* added, const std::vector<float>& weight) {
        xq.prepare(x, L, D);
        pool_.parallelFor(uL, 1, [&](std::size_t begin, std::size_t end) {
            for (std::size_t t = begin; t < end; ++t) {
                float* row = &h[t * std::size_t(D)];
                if (added)
                    for (int i = 0; i < D; ++i)
                        row[i] += added[t * std::size_t(D) + std::size_t(i)];
                rmsNorm(row, weight.data(), &x[t * std::size_t(D)], D, c.rmsNormEps);
            }
            xq.quantizeGroups(0, D / groupSize, int(begin), int(end));
        });
    };

    for (int li = 0; li < c.layers; ++li) {
        const Qwen3Layer& layer = weights_.layers[std::size_t(li)];
        KVCache& kv = *cache[std::size_t(li)];
        // The previous layer's feed-forward output joins the residual here.
        addNormQuantize(li == 0 ? nullptr : projected, layer.inputNorm);
        {
            const QuantMatrix* ms[] = {&layer.q, &layer.k, &layer.v};
            float* outs[] = {q, k, v};
            multiply(ms, xq, outs, pool_);
        }
        // The new keys (normed and rotated) and values go straight into the cache's rows.
        const auto [cachedKeys, cachedValues] = kv.extend(L);
        pool_.parallelFor(uL, 1, [&](std::size_t begin, std::size_t end) {
            const std::size_t rowBytes = std::size_t(kvWidth) * sizeof(float);
            PageBuffer::prefault(&cachedKeys[begin * std::size_t(kvWidth)], (end - begin) * rowBytes);
            PageBuffer::prefault(&cachedValues[begin * std::size_t(kvWidth)], (end - begin) * rowBytes);
            for (std::size_t t = begin; t < end; ++t) {
                const float* cs = &cosines[t * std::size_t(half)];
                const float* sn = &sines[t * std::size_t(half)];
                for (int hh = 0; hh < H; ++hh) {
                    float* head = &q[t * std::size_t(qWidth) + std::size_t(hh) * std::size_t(d)];
                    rmsNorm(head, layer.qNorm.data(), head, d, c.rmsNormEps);
                    rope(head, cs, sn, d);
                }
                for (int hh = 0; hh < Hkv; ++hh) {
                    const std::size_t at = t * std::size_t(kvWidth) + std::size_t(hh) * std::size_t(d);
                    rmsNorm(&k[at], layer.kNorm.data(), &cachedKeys[at], d, c.rmsNormEps);
                    rope(&cachedKeys[at], cs, sn, d);
                }
                std::copy(&v[t * std::size_t(kvWidth)], &v[(t + 1) * std::size_t(kvWidth)], &cachedValues[t * std::size_t(kvWidth)]);
            }
        });
        AttentionInput in;
        in.queries = q;
        in.tokens = L;
        in.keys = kv.keys();
        in.values = kv.values();
        in.positions = kv.offset();
        in.heads = H;
        in.kvHeads = Hkv;
        in.headDim = d;
        in.scale = attentionScale;
        xq.prepare(attention, L, qWidth);
        attend(in, attention, pool_, &xq, b.keysT.floats(attentionScratchFloats(in)));
        multiply(layer.o, xq, projected, pool_);

        addNormQuantize(projected, layer.postAttentionNorm);
        {
            const QuantMatrix* ms[] = {&layer.gate, &layer.up};
            float* outs[] = {gate, up};
            multiply(ms, xq, outs, pool_);
        }
        // The gated activation and its quantised form, row by row in one dispatch.
        xq.prepare(gate, L, F);
        pool_.parallelFor(uL, 1, [&](std::size_t begin, std::size_t end) {
            siluMul(gate + begin * std::size_t(F), up + begin * std::size_t(F), (end - begin) * std::size_t(F));
            xq.quantizeGroups(0, F / groupSize, int(begin), int(end));
        });
        multiply(layer.down, xq, projected, pool_);
    }
    // The last feed-forward output joins the rows the head reads.
    const std::size_t from = std::size_t(first) * std::size_t(D);
    pool_.parallelFor(uL * std::size_t(D) - from, 16384, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = from + begin; i < from + end; ++i)
            h[i] += projected[i];
    });

    for (int t = first; t < L; ++t)
        rmsNorm(&h[std::size_t(t) * std::size_t(D)], weights_.norm.data(), &normed[std::size_t(t - first) * std::size_t(D)], D, c.rmsNormEps);
    const QuantMatrix& head = weights_.outputHead ? *weights_.outputHead : weights_.embedding;
    std::vector<float> logits(std::size_t(rows) * std::size_t(head.rows));
    xq.quantize(normed, rows, D, pool_);
    multiply(head, xq, logits.data(), pool_);
    // A long prompt (the instructions' prefix, read once) leaves buffers many times what a
    // dictation's prompt needs: they go, rather than stay held for the rest of the session.
    if (lock.owns_lock() && L > keptBufferTokens)
        *buffers_ = PrefillBuffers{};
    return logits;
}

} // namespace korvel::text
