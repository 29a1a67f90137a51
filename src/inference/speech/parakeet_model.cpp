/*
 * Loads a Parakeet model from a folder: it reads the config, maps model.safetensors, and takes
 * every tensor by name and expected shape through TensorTaker, failing on any mismatch or
 * leftover. Batch norms are folded into a scale and a shift. When packing is chosen, packJobs
 * lists the matrix weights in a fixed order. That list is used to take them all from a
 * packed-weight cache or to pack them afresh, and again to hand the packed result to a deferred
 * cache write. A Weight either points into the mapped file or owns a widened float copy, and
 * release frees whichever it holds. shared keeps at most one live model per canonical folder.
 */
#include "inference/speech/parakeet_model.h"

#include "inference/speech/speech_error.h"
#include "inference/tensor/safetensors.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <set>

namespace korvel::speech {

using tensor::DType;
using Shape = std::vector<std::int64_t>;

// An empty shape gives 0, not 1, so a default Weight reports no elements; [640, 1024] gives
// 655360.
std::size_t Weight::size() const
{
    std::size_t n = shape_.empty() ? 0 : 1;
    for (auto d : shape_)
        n *= static_cast<std::size_t>(d);
    return n;
}

// Does not copy: data must stay valid while the Weight is used, such as a pointer into the mapped
// file. A null pointer marks a deferred weight whose shape is still known.
Weight Weight::inPlace(const float* data, std::vector<std::int64_t> shape)
{
    Weight w;
    w.data_ = data;
    w.shape_ = std::move(shape);
    return w;
}

// An owned Weight drops its values. A mapped one advises the kernel to drop only the pages lying
// wholly inside the tensor: begin rounds up and end rounds down. With 4096-byte pages, data at
// 0x1010 spanning 8192 bytes gives begin 0x2000 and end 0x3000, so one page is dropped. In both
// cases data_ is cleared afterwards.
void Weight::release()
{
    if (!owned_.empty()) {
        owned_ = {};
    } else if (data_) {
        // Only whole pages inside the tensor: its neighbours may still be in use.
        const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
        const auto begin = (reinterpret_cast<std::uintptr_t>(data_) + page - 1) / page * page;
        const auto end = (reinterpret_cast<std::uintptr_t>(data_ + size())) / page * page;
        if (end > begin)
            madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
    }
    data_ = nullptr;
}

// data_ is taken from owned_ after the move, so it points at the Weight's own buffer.
Weight Weight::owned(std::vector<float> values, std::vector<std::int64_t> shape)
{
    Weight w;
    w.owned_ = std::move(values);
    w.data_ = w.owned_.data();
    w.shape_ = std::move(shape);
    return w;
}

// Rvalue-qualified so that it can be chained on the temporaries that take() builds.
Weight Weight::named(std::string name) &&
{
    name_ = std::move(name);
    return std::move(*this);
}

namespace {

// {640, 1024} becomes "[640, 1024]".
std::string shapeText(const Shape& s)
{
    std::string t = "[";
    for (std::size_t i = 0; i < s.size(); ++i)
        t += (i ? ", " : "") + std::to_string(s[i]);
    return t + "]";
}

// Takes the tensors one by one, checking each, and remembers which names were taken so that
// anything left over can be reported.
class TensorTaker {
public:
    // deferPacked: weights that will be packed are not widened here, since the packed-weight
    // cache may already hold them; packing widens them one at a time.
    TensorTaker(const tensor::SafeTensorsFile& file, bool deferPacked) : file_(file), deferPacked_(deferPacked) {}

    // The tensor must exist and its shape must match exactly. An aligned F32 tensor is returned in
    // place with no copy. An unaligned F32 tensor and F16 or BF16 tensors are widened into an
    // owned copy unless they are to be packed and packing is deferred. A deferred weight is a null
    // placeholder that keeps its shape, so the PackJob sizes still work and packWeights widens it
    // later.
    Weight take(const std::string& name, const Shape& shape, bool packed = false)
    {
        if (!file_.contains(name))
            fail("has no tensor \"" + name + "\" (expected shape " + shapeText(shape) + ")");
        const tensor::TensorInfo& info = file_.info(name);
        if (info.shape != shape)
            fail("has tensor \"" + name + "\" of shape " + shapeText(info.shape) + ", expected " + shapeText(shape));
        taken_.insert(name);
        switch (info.dtype) {
        case DType::F32: {
            const auto bytes = file_.bytes(name);
            if (reinterpret_cast<std::uintptr_t>(bytes.data()) % alignof(float) == 0)
                return Weight::inPlace(reinterpret_cast<const float*>(bytes.data()), shape).named(name);
            break;
        }
        case DType::F16:
        case DType::BF16:
            break;
        default:
            fail(std::string("has tensor \"") + name + "\" of dtype " + tensor::dtypeName(info.dtype)
                 + ", expected F32, F16 or BF16");
        }
        if (packed && deferPacked_)
            return Weight::inPlace(nullptr, shape).named(name);
        return Weight::owned(file_.floats(name), shape).named(name);
    }

    // An unwanted tensor is not marked as taken, so if the file does hold it, checkNothingLeft
    // reports it as unexpected.
    Weight optional(const std::string& name, const Shape& shape, bool wanted)
    {
        return wanted ? take(name, shape) : Weight{};
    }

    // Throws on the first leftover name it finds. Names starting with preprocessor. or ending in
    // num_batches_tracked are ignored.
    void checkNothingLeft() const
    {
        for (const std::string& name : file_.names()) {
            if (taken_.count(name))
                continue;
            // NeMo state that the runtime does not need and conversions may leave in.
            if (name.starts_with("preprocessor.") || name.ends_with("num_batches_tracked"))
                continue;
            fail("has unexpected tensor \"" + name + "\" (a different model or configuration?)");
        }
    }

    [[noreturn]] void fail(const std::string& what) const
    {
        throw SpeechError("Speech model file " + file_.path().string() + " " + what);
    }

private:
    const tensor::SafeTensorsFile& file_;
    bool deferPacked_;
    std::set<std::string> taken_;
};

Linear linear(TensorTaker& t, const std::string& name, std::int64_t out, std::int64_t in, bool bias)
{
    Linear l;
    l.weight = t.take(name + ".weight", {out, in}, true);
    l.bias = t.optional(name + ".bias", {out}, bias);
    return l;
}

// Pointwise convolutions are stored [out, 1, in] (Conv1d, MLX layout): the same bytes as [out, in].
Linear pointwise(TensorTaker& t, const std::string& name, std::int64_t out, std::int64_t in, bool bias)
{
    Linear l;
    l.weight = t.take(name + ".weight", {out, 1, in}, true);
    l.bias = t.optional(name + ".bias", {out}, bias);
    return l;
}

// Both the scale and the bias are required, of length d.
Norm norm(TensorTaker& t, const std::string& name, std::int64_t d)
{
    return {t.take(name + ".weight", {d}), t.take(name + ".bias", {d})};
}

} // namespace

ParakeetModel::~ParakeetModel() = default;

namespace {

// The FP32 layout of the same instruction set, for the products that stay in FP32.
PackedLayout exactCounterpart(PackedLayout layout)
{
    return fp32Counterpart(layout);
}

// n is the first dimension and k is the product of the rest: a pointwise weight of shape [out, 1,
// in] gives k = in, and a subsampling pointwise of shape [C, 1, 1, C] gives k = C.
struct PackJob {
    Weight* source;
    PackedWeight* target;
    PackedLayout layout;
    bool gated = false; // followed by a GLU over its halves
    int n() const { return static_cast<int>(source->shape()[0]); }
    int k() const { return static_cast<int>(source->size() / source->shape()[0]); }
};

// Every weight that the own kernel multiplies by, each with the layout it is packed in.
std::vector<PackJob> packJobs(ParakeetWeights& w, PackedLayout encoder)
{
    const PackedLayout exact = exactCounterpart(encoder);
    std::vector<PackJob> jobs;
    const auto add = [&](Weight& source, PackedWeight& target, PackedLayout layout = PackedLayout::fp32Avx512,
                         bool gated = false) { jobs.push_back({&source, &target, layout, gated}); };
    for (SubsamplingStage& s : w.stages)
        add(s.pointwise, s.pointwisePacked, encoder);
    add(w.subsamplingOut.weight, w.subsamplingOut.packed, encoder);
    for (ConformerLayer& l : w.layers) {
        for (Linear* lin : {&l.ff1Up, &l.ff1Down, &l.ff2Up, &l.ff2Down, &l.q, &l.k, &l.v, &l.out, &l.pos,
                            &l.pointwise2})
            add(lin->weight, lin->packed, encoder);
        // pointwise1 has 2·D rows; gated tells the packer that a GLU follows over its two halves.
        add(l.pointwise1.weight, l.pointwise1.packed, encoder, true); // its GLU runs in the product's tail
    }
    // The decoder too: with no BLAS call left in a recognition, BLAS's idle threads do not spin
    // against the kernel's.
    // Its decisions stay in FP32: its one-row products are a small part of the time.
    for (auto& l : w.lstm) {
        add(l.wx, l.wxPacked, exact);
        add(l.wh, l.whPacked, exact);
    }
    for (Linear* lin : {&w.jointEnc, &w.jointPred, &w.jointOut})
        add(lin->weight, lin->packed, exact);
    return jobs;
}

// The layouts a model's cache file holds, which its name and header say: another mix of
// kernels (another CPU, KORVEL_SPEECH_ISA) keeps a file of its own.
std::string fileLayouts(const std::vector<PackJob>& jobs)
{
    std::set<std::string> names;
    for (const PackJob& job : jobs)
        names.insert(layoutName(job.layout));
    std::string joined;
    for (const auto& name : names)
        joined += (joined.empty() ? "" : "_") + name;
    return joined;
}

void logLine(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// Takes every packed weight from the cache, or nothing; why says what was wrong.
bool takeFromCache(const PackedWeightCache& cache, std::vector<PackJob>& jobs, std::string& why)
{
    std::vector<PackedWeight> found;
    for (const PackJob& job : jobs) {
        found.push_back(cache.find(job.source->name(), job.n(), job.k(), job.layout, job.gated));
        if (found.back().empty()) {
            why = "has no weight \"" + job.source->name() + "\" of " + std::to_string(job.n()) + " x "
                  + std::to_string(job.k()) + " in " + layoutName(job.layout) + (job.gated ? " (gated)" : "");
            return false;
        }
    }
    // Each job found its entry, so a larger cache holds entries that no job asked for.
    if (cache.size() != jobs.size()) {
        why = "holds weights this model does not have";
        return false;
    }
    for (std::size_t i = 0; i < jobs.size(); ++i)
        *jobs[i].target = std::move(found[i]);
    return true;
}

// Packs every weight, or takes them all from the cache. Answers where the cache file is to be
// written when it was packed.
std::optional<PackedWeightCache::Identity> packWeights(ParakeetWeights& w, const tensor::SafeTensorsFile& file,
                                                       const std::filesystem::path& folder,
                                                       const std::filesystem::path& cacheFolder,
                                                       PackedLayout encoder)
{
    std::vector<PackJob> jobs = packJobs(w, encoder);
    const std::string layouts = fileLayouts(jobs);
    std::optional<PackedWeightCache::Identity> id;
    if (!cacheFolder.empty()) {
        std::string why;
        try {
            id = PackedWeightCache::identify(cacheFolder, folder, layouts);
            if (const auto cache = PackedWeightCache::open(id->file, id->key, layouts, &why)) {
                if (takeFromCache(*cache, jobs, why)) {
                    // The packed copies replace the source tensors, so the sources can be
                    // released.
                    for (const PackJob& job : jobs)
                        job.source->release();
                    return std::nullopt;
                }
            }
        } catch (const std::exception& e) { // the cache never stops a load
            why = std::string("cannot be read: ") + e.what();
        }
        // A miss that leaves why empty is not logged; every other failure is logged once, naming
        // the file when identify succeeded.
        if (!why.empty())
            logLine("Speech weight cache " + (id ? id->file.string() : cacheFolder.string()) + " " + why
                    + "; packing the weights again");
    }
    for (const PackJob& job : jobs) {
        // Deferred weights are widened here, one at a time, so at most one widened copy is alive
        // at once.
        if (job.source->empty()) { // widening deferred until now, one tensor at a time
            const std::vector<float> values = file.floats(job.source->name());
            *job.target = PackedWeight::pack(values.data(), job.n(), job.k(), 0, job.layout, job.gated);
        } else {
            *job.target = PackedWeight::pack(job.source->data(), job.n(), job.k(), 0, job.layout, job.gated);
        }
        // Releasing each source right after its pack keeps peak memory to one source tensor beside
        // the growing packed set.
        job.source->release();
    }
    return id;
}

// Pairs each name with a pointer into w's packed weights, so the pointers are valid only while the
// model lives.
PackedWeightCache::Weights cachedWeights(ParakeetWeights& w, PackedLayout encoder)
{
    PackedWeightCache::Weights weights;
    for (const PackJob& job : packJobs(w, encoder))
        weights.emplace_back(job.source->name(), job.target);
    return weights;
}

} // namespace

// The config is read first, because every expected shape below derives from it. The layout is the
// explicit option if given, otherwise the fastest or the exact one depending on bf16. When none
// results, nothing is packed and weights stay as taken. A layout this CPU cannot run throws only
// when packing was asked for.
std::shared_ptr<const ParakeetModel> ParakeetModel::load(const std::filesystem::path& folder, LoadOptions options)
{
    std::shared_ptr<ParakeetModel> model(new ParakeetModel);
    model->folder_ = folder;
    model->config_ = ParakeetConfig::load(folder / "config.json");
    const ParakeetConfig& c = model->config_;
    const auto weightsPath = folder / "model.safetensors";
    try {
        model->file_ = tensor::SafeTensorsFile::open(weightsPath);
    } catch (const std::exception& e) {
        throw SpeechError(std::string("Cannot load the speech model weights: ") + e.what());
    }
    const std::optional<PackedLayout> chosen =
        options.layout ? options.layout : options.bf16 ? fastestLayout() : exactLayout();
    if (options.packWeights && chosen && !cpuRuns(*chosen))
        throw SpeechError(std::string("This processor cannot run the ") + layoutName(*chosen) + " kernel");
    const bool packing = options.packWeights && chosen;
    TensorTaker t(*model->file_, packing);
    ParakeetWeights& w = model->weights_;
    const EncoderConfig& e = c.encoder;
    // dk is an exact division because the config guarantees that d_model splits evenly into heads.
    const std::int64_t C = e.subsamplingChannels, D = e.dModel, H = e.heads, dk = D / H;
    const std::int64_t ff = D * e.ffExpansion, K = e.convKernel;
    const bool bias = e.useBias;

    const std::string pre = "encoder.pre_encode.";
    w.conv0 = t.take(pre + "conv.0.weight", {C, 3, 3, 1});
    w.conv0Bias = t.take(pre + "conv.0.bias", {C});
    // Stage 0 is conv0 itself. A factor of 8 gives three stages, so the loop takes the conv pairs
    // (2, 3) and (5, 6).
    for (int s = 1; s < e.stages(); ++s) {
        // Conv indices in NeMo's sequential: 0 conv, 1 ReLU, then (depthwise, pointwise, ReLU) per stage.
        const int dw = 2 + 3 * (s - 1), pw = dw + 1;
        SubsamplingStage st;
        st.depthwise = t.take(pre + "conv." + std::to_string(dw) + ".weight", {C, 3, 3, 1});
        st.depthwiseBias = t.take(pre + "conv." + std::to_string(dw) + ".bias", {C});
        st.pointwise = t.take(pre + "conv." + std::to_string(pw) + ".weight", {C, 1, 1, C}, true);
        st.pointwiseBias = t.take(pre + "conv." + std::to_string(pw) + ".bias", {C});
        w.stages.push_back(std::move(st));
    }
    // Its input width is channels × remaining mel bins: 256 × 16 = 4096 for 128 bins and a factor
    // of 8.
    w.subsamplingOut = linear(t, pre + "out", D, C * e.subsampledFeatures(), true);

    for (int i = 0; i < e.layers; ++i) {
        const std::string p = "encoder.layers." + std::to_string(i) + ".";
        ConformerLayer l;
        l.ff1Norm = norm(t, p + "norm_feed_forward1", D);
        l.attNorm = norm(t, p + "norm_self_att", D);
        l.convNorm = norm(t, p + "norm_conv", D);
        l.ff2Norm = norm(t, p + "norm_feed_forward2", D);
        l.outNorm = norm(t, p + "norm_out", D);
        l.ff1Up = linear(t, p + "feed_forward1.linear1", ff, D, bias);
        l.ff1Down = linear(t, p + "feed_forward1.linear2", D, ff, bias);
        l.ff2Up = linear(t, p + "feed_forward2.linear1", ff, D, bias);
        l.ff2Down = linear(t, p + "feed_forward2.linear2", D, ff, bias);
        l.q = linear(t, p + "self_attn.linear_q", D, D, bias);
        l.k = linear(t, p + "self_attn.linear_k", D, D, bias);
        l.v = linear(t, p + "self_attn.linear_v", D, D, bias);
        l.out = linear(t, p + "self_attn.linear_out", D, D, bias);
        l.pos = linear(t, p + "self_attn.linear_pos", D, D, false);
        l.posBiasU = t.take(p + "self_attn.pos_bias_u", {H, dk});
        l.posBiasV = t.take(p + "self_attn.pos_bias_v", {H, dk});
        l.pointwise1 = pointwise(t, p + "conv.pointwise_conv1", 2 * D, D, bias);
        l.pointwise2 = pointwise(t, p + "conv.pointwise_conv2", D, D, bias);
        l.depthwise = t.take(p + "conv.depthwise_conv.weight", {D, K, 1});
        l.depthwiseBias = t.optional(p + "conv.depthwise_conv.bias", {D}, bias);
        // Folds the inference batch norm into y = x·scale + shift, with scale = gamma / sqrt(var +
        // 1e-5) and shift = beta − mean·scale. The four tensors are dropped at the end of the
        // iteration.
        const Weight gamma = t.take(p + "conv.batch_norm.weight", {D});
        const Weight beta = t.take(p + "conv.batch_norm.bias", {D});
        const Weight mean = t.take(p + "conv.batch_norm.running_mean", {D});
        const Weight var = t.take(p + "conv.batch_norm.running_var", {D});
        l.bnScale.resize(D);
        l.bnShift.resize(D);
        for (std::int64_t j = 0; j < D; ++j) {
            // The negated test also rejects NaN, which would fail a plain var < 0 check.
            if (!(var.data()[j] >= 0.0f))
                t.fail("has a negative or invalid running variance in \"" + p + "conv.batch_norm.running_var\"");
            l.bnScale[j] = gamma.data()[j] / std::sqrt(var.data()[j] + 1e-5f);
            l.bnShift[j] = beta.data()[j] - mean.data()[j] * l.bnScale[j];
        }
        w.layers.push_back(std::move(l));
    }

    const std::int64_t V = c.vocabSize, P = c.predHidden, J = c.jointHidden;
    // V + 1 rows: the blank's id is V.
    w.embedding = t.take("decoder.prediction.embed.weight", {V + 1, P});
    for (int i = 0; i < c.predLayers; ++i) {
        const std::string p = "decoder.prediction.dec_rnn.lstm." + std::to_string(i) + ".";
        ParakeetWeights::Lstm l;
        l.wx = t.take(p + "Wx", {4 * P, P}, true);
        l.wh = t.take(p + "Wh", {4 * P, P}, true);
        l.bias = t.take(p + "bias", {4 * P});
        w.lstm.push_back(std::move(l));
    }
    w.jointEnc = linear(t, "joint.enc", J, D, true);
    w.jointPred = linear(t, "joint.pred", J, P, true);
    // Its outputs are V tokens, the blank, and one per duration: 1024 + 1 + 5 = 1030 for five
    // durations.
    w.jointOut = linear(t, "joint.joint_net.2", c.jointOutputs(), J, true);
    // Runs after every take, so a tensor that no take above asked for fails the load.
    t.checkNothingLeft();
    std::optional<PackedWeightCache::Identity> toCache;
    std::string layouts;
    if (packing) {
        toCache = packWeights(w, *model->file_, folder, options.packCache, *chosen);
        layouts = fileLayouts(packJobs(w, *chosen));
    }
    // The model is not yet shared, so the cache write starts only once the weights are complete.
    model->punctuation_ = PunctuationMarks::fromVocabulary(c.vocabulary);
    // Written while the model is in use: the next launch maps what this one packed.
    if (toCache)
        PackedWeightCache::writeLater(toCache->file, toCache->key, layouts, cachedWeights(w, *chosen),
                                      std::weak_ptr<const void>(model));
    return model;
}

// Keys on the canonical path when it can be formed, otherwise on the path as given. It holds only
// weak pointers, so a model is freed once no caller holds it. It always loads with bf16 and the
// other options at their defaults.
std::shared_ptr<const ParakeetModel> ParakeetModel::shared(const std::filesystem::path& folder)
{
    static std::mutex mutex;
    static std::map<std::filesystem::path, std::weak_ptr<const ParakeetModel>> cache;
    std::error_code ec;
    auto key = std::filesystem::weakly_canonical(folder, ec);
    if (ec)
        key = folder;
    // Loading under the lock makes a second caller wait for the first load instead of mapping
    // and checking the same file twice.
    std::lock_guard lock(mutex);
    // operator[] inserts an empty entry for a new key, and locking an empty weak_ptr gives null,
    // so the model is loaded below.
    if (auto existing = cache[key].lock())
        return existing;
    auto model = load(folder, {.bf16 = true});
    cache[key] = model;
    // Sweeps out expired entries, but keeps the current key's.
    for (auto it = cache.begin(); it != cache.end();)
        it = it->second.expired() && it->first != key ? cache.erase(it) : std::next(it);
    return model;
}

} // namespace korvel::speech
