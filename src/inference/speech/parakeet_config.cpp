/*
 * Parses a model's config.json into a ParakeetConfig and throws SpeechError for anything the
 * runtime does not implement. load reads the whole file as text and passes it to parse. parse
 * walks the preprocessor, encoder, decoder, joint and decoding sections in that order through a
 * Reader, which turns every missing key, wrong type or out-of-range integer into an error that
 * names the source. A check that depends on another value runs after that value is read: n_fft
 * after the window length, feat_in against preprocessor.features, the vocabulary against
 * vocab_size, num_extra_outputs against the durations.
 */
#include "inference/speech/parakeet_config.h"

#include "inference/speech/speech_error.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <fstream>
#include <sstream>

namespace korvel::speech {

using nlohmann::json;

// Rounded to the nearest sample: 0.025 s at 16000 Hz gives 400 samples, and a 0.01 s stride gives
// a hop of 160.
int PreprocessorConfig::winLength() const { return static_cast<int>(std::lround(windowSize * sampleRate)); }
int PreprocessorConfig::hopLength() const { return static_cast<int>(std::lround(windowStride * sampleRate)); }

// Counts halvings until the factor reaches 1: 8 → 4 → 2 → 1 gives 3. Integer division truncates,
// so 6 would give 2 (6 → 3 → 1), but parse rejects factors that are not powers of two.
int EncoderConfig::stages() const
{
    int s = 0;
    for (int f = subsamplingFactor; f > 1; f /= 2)
        ++s;
    return s;
}

// Each stride-2 stage maps f to ceil(f / 2): 128 → 64 → 32 → 16 for three stages. stages() is
// recomputed on every test of the loop condition.
int EncoderConfig::subsampledFeatures() const
{
    int f = featIn;
    for (int s = 0; s < stages(); ++s)
        f = (f - 1) / 2 + 1;
    return f;
}

namespace {

// The analysis window and hop, in seconds. Speech models use 20-25 ms windows; a second is far
// beyond any of them and keeps the window's length in samples (and the FFT) small.
constexpr double maxWindowSeconds = 1.0;
// The largest FFT size taken: 512 is usual; this leaves room without letting the size overflow.
constexpr int maxFftSize = 1 << 16;

// Holds only a reference to the source name, so it must not outlive the string passed to parse.
struct Reader {
    const std::string& source;

    [[noreturn]] void fail(const std::string& what) const
    {
        throw SpeechError("Unsupported speech model config " + source + ": " + what);
    }

    // A key that is present but holds a non-object value fails exactly as a missing one does. The
    // returned reference points into parent.
    const json& object(const json& parent, const char* key) const
    {
        auto it = parent.find(key);
        if (it == parent.end() || !it->is_object())
            fail(std::string("missing section \"") + key + "\"");
        return *it;
    }

    // A JSON integer within int's range: a float, or a number get<int>() would have to narrow,
    // is an error rather than a wrapped or undefined conversion.
    int integer(const json& v, const char* key, const char* section) const
    {
        // nlohmann stores a non-negative integer literal as unsigned, so it is range-checked here
        // against int's maximum: 3000000000 is unsigned but too large and falls through to the
        // failure. Negative integers reach the signed branch, which checks both bounds. A float
        // such as 16000.0 matches neither branch.
        if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<int>::max()))
            return int(v.get<std::uint64_t>());
        if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() >= std::numeric_limits<int>::min()
            && v.get<std::int64_t>() <= std::numeric_limits<int>::max())
            return int(v.get<std::int64_t>());
        // fail never returns, so no return statement follows.
        fail(std::string("bad value for ") + section + "." + key + " (not an integer in range)");
    }

    // Null counts as missing. Integers, and every element of an integer array, go through
    // integer(), so each of them is range-checked. Every other type relies on get<T>() throwing
    // json::exception on a mismatch, which becomes a "bad value" error.
    template <typename T>
    T value(const json& parent, const char* key, const char* section) const
    {
        auto it = parent.find(key);
        if (it == parent.end() || it->is_null())
            fail(std::string("missing ") + section + "." + key);
        if constexpr (std::is_same_v<T, int>) {
            return integer(*it, key, section);
        } else if constexpr (std::is_same_v<T, std::vector<int>>) {
            if (!it->is_array())
                fail(std::string("bad value for ") + section + "." + key);
            std::vector<int> out;
            for (const json& item : *it)
                out.push_back(integer(item, key, section));
            return out;
        } else {
            // Doubles must be JSON numbers; an integer such as 1 is accepted and converted.
            if constexpr (std::is_same_v<T, double>)
                if (!it->is_number())
                    fail(std::string("bad value for ") + section + "." + key);
            try {
                return it->get<T>();
            } catch (const json::exception&) {
                fail(std::string("bad value for ") + section + "." + key);
            }
        }
    }

    // Only an absent or null key takes the fallback: a key that is present but of the wrong type
    // still fails in value().
    template <typename T>
    T valueOr(const json& parent, const char* key, const char* section, T fallback) const
    {
        auto it = parent.find(key);
        if (it == parent.end() || it->is_null())
            return fallback;
        return value<T>(parent, key, section);
    }

    // Compares exactly and case-sensitively. With required false an absent key is accepted, since
    // the runtime's behaviour is the wanted one.
    void expectString(const json& parent, const char* key, const char* section, const std::string& wanted,
                      bool required) const
    {
        auto it = parent.find(key);
        if (it == parent.end() || it->is_null()) {
            if (required)
                fail(std::string("missing ") + section + "." + key);
            return;
        }
        const auto got = value<std::string>(parent, key, section);
        if (got != wanted)
            fail(std::string(section) + "." + key + " is \"" + got + "\", only \"" + wanted + "\" is supported");
    }

    void positive(int v, const char* name) const
    {
        if (v <= 0)
            fail(std::string(name) + " must be positive");
    }
};

} // namespace

// JSON syntax errors are reported as a corrupt config, while valid JSON with unsupported values is
// reported as an unsupported one.
ParakeetConfig ParakeetConfig::parse(const std::string& text, const std::string& source)
{
    json root;
    try {
        root = json::parse(text);
    } catch (const json::exception& e) {
        throw SpeechError("Corrupt speech model config " + source + ": " + e.what());
    }
    const Reader r{source};
    if (!root.is_object())
        r.fail("not a JSON object");
    ParakeetConfig c;

    const json& pre = r.object(root, "preprocessor");
    PreprocessorConfig& p = c.preprocessor;
    p.sampleRate = r.value<int>(pre, "sample_rate", "preprocessor");
    p.windowSize = r.value<double>(pre, "window_size", "preprocessor");
    p.windowStride = r.value<double>(pre, "window_stride", "preprocessor");
    p.features = r.value<int>(pre, "features", "preprocessor");
    // Zero means "derive it": the size is computed further down, once the window length is known.
    p.nFft = r.valueOr<int>(pre, "n_fft", "preprocessor", 0);
    p.preemph = r.valueOr<double>(pre, "preemph", "preprocessor", 0.97);
    // The struct's own default is the fallback, so an absent key keeps the PreprocessorConfig
    // initializer.
    p.logZeroGuard = r.valueOr<double>(pre, "log_zero_guard_value", "preprocessor", p.logZeroGuard);
    r.expectString(pre, "normalize", "preprocessor", "per_feature", true);
    r.expectString(pre, "window", "preprocessor", "hann", false);
    r.expectString(pre, "log_zero_guard_type", "preprocessor", "add", false);
    r.expectString(pre, "mel_norm", "preprocessor", "slaney", false);
    // Each of these keys must either be absent, which takes the given default, or hold the single
    // value the runtime implements.
    if (!r.valueOr<bool>(pre, "log", "preprocessor", true))
        r.fail("preprocessor.log must be true");
    if (r.valueOr<int>(pre, "frame_splicing", "preprocessor", 1) != 1)
        r.fail("preprocessor.frame_splicing must be 1");
    if (r.valueOr<double>(pre, "mag_power", "preprocessor", 2.0) != 2.0)
        r.fail("preprocessor.mag_power must be 2");
    if (r.valueOr<int>(pre, "pad_to", "preprocessor", 0) != 0)
        r.fail("preprocessor.pad_to must be 0");
    // Exact comparisons: once the sample rate is 16000, only a highfreq of 8000 (or an absent one)
    // passes.
    if (r.valueOr<double>(pre, "lowfreq", "preprocessor", 0.0) != 0.0
        || r.valueOr<double>(pre, "highfreq", "preprocessor", p.sampleRate / 2.0) != p.sampleRate / 2.0)
        r.fail("preprocessor.lowfreq/highfreq must span 0 to half the sample rate");
    if (r.valueOr<bool>(pre, "exact_pad", "preprocessor", false))
        r.fail("preprocessor.exact_pad is not supported");
    if (p.sampleRate != 16000) // callers hand over 16 kHz samples
        r.fail("preprocessor.sample_rate is " + std::to_string(p.sampleRate) + ", only 16000 is supported");
    r.positive(p.features, "preprocessor.features");
    // Both values must lie in the range (0, 1] seconds. Zero or a negative value fails here,
    // before the length in samples is computed.
    for (auto [seconds, name] : {std::pair{p.windowSize, "preprocessor.window_size"},
                                 std::pair{p.windowStride, "preprocessor.window_stride"}})
        if (!(seconds > 0 && seconds <= maxWindowSeconds))
            r.fail(std::string(name) + " must be between 0 and " + std::to_string(int(maxWindowSeconds)) + " s");
    // A stride can pass the seconds check and still round to zero samples: 0.00001 s × 16000 =
    // 0.16, which rounds to 0 and is rejected here.
    r.positive(p.hopLength(), "preprocessor.window_stride");
    r.positive(p.winLength(), "preprocessor.window_size");
    // Doubles from 1 until it reaches the window length: a 400-sample window gives 512, while a
    // 512-sample window stays 512.
    if (p.nFft == 0) { // NeMo: the next power of two above the window
        p.nFft = 1;
        while (p.nFft < p.winLength())
            p.nFft *= 2;
    }
    // nFft < 2 short-circuits first, so zero, one and negative values never reach the bit test. x
    // & (x - 1) is zero only for powers of two: 512 & 511 = 0. A window of at most 1 s at 16 kHz
    // is at most 16000 samples, so a derived size of at most 16384 stays under maxFftSize.
    if (p.nFft < 2 || p.nFft > maxFftSize || (p.nFft & (p.nFft - 1)) != 0 || p.winLength() > p.nFft)
        r.fail("preprocessor.n_fft must be a power of two no smaller than the window");

    const json& enc = r.object(root, "encoder");
    EncoderConfig& e = c.encoder;
    e.featIn = r.value<int>(enc, "feat_in", "encoder");
    e.layers = r.value<int>(enc, "n_layers", "encoder");
    e.dModel = r.value<int>(enc, "d_model", "encoder");
    e.heads = r.value<int>(enc, "n_heads", "encoder");
    e.ffExpansion = r.valueOr<int>(enc, "ff_expansion_factor", "encoder", 4);
    // Not in the positivity list below; the power-of-two check further down requires it to be at
    // least 2.
    e.subsamplingFactor = r.value<int>(enc, "subsampling_factor", "encoder");
    e.subsamplingChannels = r.value<int>(enc, "subsampling_conv_channels", "encoder");
    e.convKernel = r.value<int>(enc, "conv_kernel_size", "encoder");
    // NeMo's own defaults when the keys are absent.
    e.xscaling = r.valueOr<bool>(enc, "xscaling", "encoder", true);
    e.useBias = r.valueOr<bool>(enc, "use_bias", "encoder", true);
    r.expectString(enc, "subsampling", "encoder", "dw_striding", true);
    r.expectString(enc, "self_attention_model", "encoder", "rel_pos", false);
    r.expectString(enc, "conv_norm_type", "encoder", "batch_norm", false);
    if (r.valueOr<bool>(enc, "causal_downsampling", "encoder", false))
        r.fail("encoder.causal_downsampling is not supported");
    if (!r.valueOr<bool>(enc, "untie_biases", "encoder", true))
        r.fail("encoder.untie_biases must be true");
    // Any non-null value is rejected, whatever it is.
    if (enc.contains("reduction") && !enc["reduction"].is_null())
        r.fail("encoder.reduction is not supported");
    if (r.valueOr<int>(enc, "feat_out", "encoder", -1) != -1)
        r.fail("encoder.feat_out must be -1");
    // Every element must be -1; an empty array also passes.
    if (enc.contains("att_context_size") && !enc["att_context_size"].is_null()) {
        const auto ctx = r.value<std::vector<int>>(enc, "att_context_size", "encoder");
        for (int v : ctx)
            if (v != -1)
                r.fail("encoder.att_context_size must be unlimited ([-1, -1])");
    }
    // Accepts the string "symmetric" or [half, half]. With a kernel of 9, half is 4, so only [4,
    // 4] passes.
    if (enc.contains("conv_context_size") && !enc["conv_context_size"].is_null()) {
        const json& ctx = enc["conv_context_size"];
        const int half = (e.convKernel - 1) / 2;
        if (!(ctx.is_string() && ctx.get<std::string>() == "symmetric")
            && !(ctx.is_array() && ctx.size() == 2 && ctx[0] == half && ctx[1] == half))
            r.fail("encoder.conv_context_size must be symmetric");
    }
    // Must run before the d_model split below, which divides by heads.
    for (auto [v, n] : {std::pair{e.featIn, "encoder.feat_in"}, {e.layers, "encoder.n_layers"},
                        {e.dModel, "encoder.d_model"}, {e.heads, "encoder.n_heads"},
                        {e.ffExpansion, "encoder.ff_expansion_factor"},
                        {e.subsamplingChannels, "encoder.subsampling_conv_channels"},
                        {e.convKernel, "encoder.conv_kernel_size"}})
        r.positive(v, n);
    if (e.featIn != p.features)
        r.fail("encoder.feat_in differs from preprocessor.features");
    // For example, d_model 1024 with 8 heads gives 128 per head, which is even; 1024 with 3 heads
    // fails the divisibility test.
    if (e.dModel % e.heads != 0 || (e.dModel / e.heads) % 2 != 0 || e.dModel % 2 != 0)
        r.fail("encoder.d_model must split into heads of even size");
    // 8 passes (8 & 7 = 0), while 6 fails (6 & 5 = 4), and so do 0 and 1.
    if (e.subsamplingFactor < 2 || (e.subsamplingFactor & (e.subsamplingFactor - 1)) != 0)
        r.fail("encoder.subsampling_factor must be a power of two");
    if (e.convKernel % 2 != 1)
        r.fail("encoder.conv_kernel_size must be odd");

    const json& dec = r.object(root, "decoder");
    c.vocabSize = r.value<int>(dec, "vocab_size", "decoder");
    if (!r.valueOr<bool>(dec, "blank_as_pad", "decoder", true))
        r.fail("decoder.blank_as_pad must be true");
    const json& pred = r.object(dec, "prednet");
    c.predHidden = r.value<int>(pred, "pred_hidden", "decoder.prednet");
    c.predLayers = r.value<int>(pred, "pred_rnn_layers", "decoder.prednet");
    // A projection size that is absent, null, zero, negative or equal to pred_hidden is accepted.
    // Any other positive value is rejected.
    if (pred.contains("rnn_hidden_size") && !pred["rnn_hidden_size"].is_null()
        && r.value<int>(pred, "rnn_hidden_size", "decoder.prednet") > 0
        && r.value<int>(pred, "rnn_hidden_size", "decoder.prednet") != c.predHidden)
        r.fail("decoder.prednet.rnn_hidden_size (a projected LSTM) is not supported");
    r.positive(c.predHidden, "decoder.prednet.pred_hidden");
    r.positive(c.predLayers, "decoder.prednet.pred_rnn_layers");

    const json& joint = r.object(root, "joint");
    // The key must hold a JSON array of strings; anything else makes get() throw, which becomes a
    // bad-value error.
    c.vocabulary = r.value<std::vector<std::string>>(joint, "vocabulary", "joint");
    const int classes = r.valueOr<int>(joint, "num_classes", "joint", c.vocabSize);
    const json& jn = r.object(joint, "jointnet");
    c.jointHidden = r.value<int>(jn, "joint_hidden", "joint.jointnet");
    r.expectString(jn, "activation", "joint.jointnet", "relu", false);
    r.positive(c.jointHidden, "joint.jointnet.joint_hidden");
    // The blank is not part of the vocabulary, so for a vocab_size of 1024 the list must hold
    // exactly 1024 strings.
    if (c.vocabSize <= 0 || static_cast<int>(c.vocabulary.size()) != c.vocabSize || classes != c.vocabSize)
        r.fail("decoder.vocab_size, joint.num_classes and the length of joint.vocabulary disagree");

    const json& decoding = r.object(root, "decoding");
    // Older configs name no model type; the durations then mark a TDT model.
    r.expectString(decoding, "model_type", "decoding", "tdt", false);
    // Looked up in decoding.durations first, then in model_defaults.tdt_durations; if neither
    // holds them, the load fails.
    if (decoding.contains("durations") && !decoding["durations"].is_null())
        c.durations = r.value<std::vector<int>>(decoding, "durations", "decoding");
    else if (root.contains("model_defaults") && root["model_defaults"].is_object()
             && root["model_defaults"].contains("tdt_durations"))
        c.durations = r.value<std::vector<int>>(root["model_defaults"], "tdt_durations", "model_defaults");
    else
        r.fail("missing decoding.durations");
    if (c.durations.empty())
        r.fail("decoding.durations is empty");
    for (int d : c.durations)
        if (d < 0)
            r.fail("decoding.durations must not be negative");
    // Defaults to the number of durations, so a config without this key always passes the check
    // that follows.
    const int extra = r.valueOr<int>(joint, "num_extra_outputs", "joint", static_cast<int>(c.durations.size()));
    if (extra != static_cast<int>(c.durations.size()))
        r.fail("joint.num_extra_outputs differs from the number of durations");
    // If greedy is absent or not an object, the struct's default of 10 stays; the positivity check
    // still runs in either case.
    if (decoding.contains("greedy") && decoding["greedy"].is_object())
        c.maxSymbols = r.valueOr<int>(decoding["greedy"], "max_symbols", "decoding.greedy", 10);
    r.positive(c.maxSymbols, "decoding.greedy.max_symbols");
    return c;
}

// Reads the whole file as bytes and passes the path as the source for error messages. A failure to
// open or a read error throws before parsing starts; parse raises its own errors on the text.
ParakeetConfig ParakeetConfig::load(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw SpeechError("Cannot read the speech model config " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    // bad() flags a read error during the copy. An empty file passes here and is then rejected by
    // parse.
    if (in.bad())
        throw SpeechError("Cannot read the speech model config " + path.string());
    return parse(text.str(), path.string());
}

} // namespace korvel::speech
