/*
 * Loads a model folder into a container that holds the weights, tokenizer, chat template and
 * stop-token ids, and runs chat turns over it. ChatSession::respond renders each turn through the
 * container's template and prefills the key-value cache in chunks. It then loops: sampleAlongDraft
 * draws tokens with the session's Sampler, prompt-lookup drafts are fed and checked in batches,
 * and the cache positions of rejected drafts are trimmed. history_ and cache_ carry over between
 * calls, so turns must be sent in order. resolveModelFolder checks a hub repository id, then
 * returns a cached snapshot or downloads what the loader needs.
 */
#include "inference/text/runtime.h"

#include "inference/hub/hub.h"
#include "inference/text/draft_budget.h"
#include "inference/text/draft_sampling.h"
#include "inference/text/prompt_lookup.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <numeric>
#include <sstream>

namespace korvel::text {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Returns nullopt only when the file cannot be opened, so optional files may be absent. A file
// that opens but fails to parse throws a ModelError that names the path instead of being skipped.
std::optional<ordered_json> readJson(const std::filesystem::path& path)
{
    std::ifstream in(path);
    if (!in)
        return std::nullopt;
    try {
        return ordered_json::parse(in);
    } catch (const std::exception& error) {
        throw ModelError("The model file " + path.string() + " is not valid JSON: " + error.what());
    }
}

// Reads the whole file as raw bytes with no newline translation. Its one caller checks that the
// file exists first, because a stream that failed to open yields an empty string here.
std::string readText(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// A special token in tokenizer_config.json: a string, or an object with "content".
std::optional<std::string> tokenText(const ordered_json& config, const char* key)
{
    // An absent key gives nullopt. So does a value that is neither a string nor an object whose
    // content is a string, which means a null pad_token is simply left out.
    if (!config.contains(key))
        return std::nullopt;
    const ordered_json& value = config[key];
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_object() && value.contains("content") && value["content"].is_string())
        return value["content"].get<std::string>();
    return std::nullopt;
}

} // namespace

std::shared_ptr<ModelContainer> ModelContainer::load(const std::filesystem::path& folder,
                                                     const ModelDescription& description, tensor::ComputePool& pool)
{
    // The constructor is private, so std::make_shared cannot call it, and the container is built
    // with new inside this member.
    std::shared_ptr<ModelContainer> container(new ModelContainer());
    container->description_ = description;
    // The weights load first, so a missing tokenizer.json is reported only after they load.
    container->model_ = Qwen3Model::load(folder, pool);

    const auto tokenizerPath = folder / "tokenizer.json";
    if (!std::filesystem::exists(tokenizerPath))
        throw ModelError("The model file " + tokenizerPath.string() + " is missing");
    container->tokenizer_ = Tokenizer::fromFile(tokenizerPath);

    std::optional<std::string> templateSource;
    const auto tokenizerConfig = readJson(folder / "tokenizer_config.json");
    if (tokenizerConfig) {
        // Only these four keys are copied, and only when tokenText finds text for them. They later
        // become template variables in renderChat.
        for (const char* key : {"bos_token", "eos_token", "pad_token", "unk_token"})
            if (auto text = tokenText(*tokenizerConfig, key))
                container->specialTokens_[key] = *text;
        // Template precedence runs as follows. First comes tokenizer_config.json's chat_template:
        // either a string, or the entry named default in a list (the last such entry wins). Then
        // chat_template.jinja, then chat_template.json. A list with no default entry lets the
        // later files be tried.
        if (tokenizerConfig->contains("chat_template")) {
            const ordered_json& t = (*tokenizerConfig)["chat_template"];
            if (t.is_string())
                templateSource = t.get<std::string>();
            else if (t.is_array())
                for (const ordered_json& named : t)
                    if (named.value("name", "") == "default")
                        templateSource = named.value("template", "");
        }
    }
    if (!templateSource && std::filesystem::exists(folder / "chat_template.jinja"))
        templateSource = readText(folder / "chat_template.jinja");
    if (!templateSource)
        if (auto t = readJson(folder / "chat_template.json"); t && t->contains("chat_template"))
            templateSource = (*t)["chat_template"].get<std::string>();
    // Finding no template is not an error here; renderChat throws MissingChatTemplateError when a
    // chat is first rendered.
    if (templateSource)
        container->template_.emplace(*templateSource);

    // Stop tokens: the config's and the generation config's end ids, the tokenizer's end token
    // and the description's extras.
    const Qwen3Config& config = container->model_->config();
    container->stopTokens_.insert(config.eosTokenIds.begin(), config.eosTokenIds.end());
    // eos_token_id may be a single integer or a list, and any other form is ignored. All sources
    // go into one set, so ids repeated across files count once.
    if (auto generation = readJson(folder / "generation_config.json"); generation && generation->contains("eos_token_id")) {
        const ordered_json& eos = (*generation)["eos_token_id"];
        if (eos.is_number_integer())
            container->stopTokens_.insert(eos.get<int>());
        else if (eos.is_array())
            for (const ordered_json& id : eos)
                container->stopTokens_.insert(id.get<int>());
    }
    // Stop strings become ids through the tokenizer. A string that is not a single known token is
    // skipped rather than split into several tokens.
    std::set<std::string> stopTexts = description.extraEOSTokens;
    if (container->specialTokens_.contains("eos_token"))
        stopTexts.insert(container->specialTokens_["eos_token"].get<std::string>());
    for (const std::string& text : stopTexts)
        if (auto id = container->tokenizer_->tokenToId(text))
            container->stopTokens_.insert(*id);
    container->stopTokens_.insert(description.extraEOSTokenIds.begin(), description.extraEOSTokenIds.end());
    return container;
}

std::string ModelContainer::renderChat(const std::vector<ChatMessage>& messages, const ordered_json& context,
                                       bool addGenerationPrompt) const
{
    if (!template_)
        throw MissingChatTemplateError();
    // Special tokens go in first so that a context key of the same name replaces them. messages
    // and add_generation_prompt are written last, so the context cannot override them.
    ordered_json variables = ordered_json::object();
    for (auto it = specialTokens_.begin(); it != specialTokens_.end(); ++it)
        variables[it.key()] = it.value();
    // A context that is not a JSON object contributes nothing.
    if (context.is_object())
        for (auto it = context.begin(); it != context.end(); ++it)
            variables[it.key()] = it.value();
    ordered_json list = ordered_json::array();
    for (const ChatMessage& message : messages)
        list.push_back({{"role", message.role}, {"content", message.content}});
    variables["messages"] = std::move(list);
    variables["add_generation_prompt"] = addGenerationPrompt;
    return template_->render(variables);
}

std::vector<int> ModelContainer::applyChatTemplate(const std::vector<ChatMessage>& messages, const ordered_json& context,
                                                   bool addGenerationPrompt) const
{
    // The rendered text is encoded as a whole, so special-token strings the template emits become
    // their added-token ids.
    return tokenizer_->encode(renderChat(messages, context, addGenerationPrompt));
}

// ---------------------------------------------------------------- sampling

Sampler::Sampler(const GenerateParameters& parameters)
    : parameters_(parameters), random_(parameters.seed ? *parameters.seed : std::random_device{}())
{
}

int Sampler::next(std::vector<float> logits, const std::vector<int>& history)
{
    // Applies the penalties to its own copy of the logits. It then either takes the argmax or
    // draws from the tempered, optionally filtered distribution using the sampler's generator, so
    // a fixed seed and the same inputs give the same token.
    const GenerateParameters& p = parameters_;
    // Returns the last size tokens of history, or fewer when history is shorter; a negative size
    // gives none.
    auto recent = [&](int size) {
        const std::size_t n = std::min(history.size(), std::size_t(std::max(size, 0)));
        return std::vector<int>(history.end() - static_cast<std::ptrdiff_t>(n), history.end());
    };
    // History ids that fall outside the logits row are ignored by every penalty.
    auto valid = [&](int id) { return id >= 0 && std::size_t(id) < logits.size(); };
    // Applied once per distinct recent id: positive logits are divided and negative ones
    // multiplied, so a penalty above 1 lowers the token either way. With penalty 2, a logit of 2.0
    // becomes 1.0 and -1.0 becomes -2.0.
    if (p.repetitionPenalty && *p.repetitionPenalty != 1.0f) {
        std::set<int> seen;
        for (int id : recent(p.repetitionContextSize))
            if (valid(id) && seen.insert(id).second) {
                float& l = logits[std::size_t(id)];
                l = l < 0 ? l * *p.repetitionPenalty : l / *p.repetitionPenalty;
            }
    }
    // Presence subtracts the penalty once for each distinct id in its window, however often that
    // id occurs.
    if (p.presencePenalty && *p.presencePenalty != 0.0f) {
        std::set<int> seen;
        for (int id : recent(p.presenceContextSize))
            if (valid(id) && seen.insert(id).second)
                logits[std::size_t(id)] -= *p.presencePenalty;
    }
    // Frequency subtracts once per occurrence, with no dedup set: an id seen three times in the
    // window with penalty 0.5 loses 1.5.
    if (p.frequencyPenalty && *p.frequencyPenalty != 0.0f)
        for (int id : recent(p.frequencyContextSize))
            if (valid(id))
                logits[std::size_t(id)] -= *p.frequencyPenalty;

    // Greedy decoding draws nothing from the generator, so the seed has no effect on this path.
    if (p.temperature <= 0.0f)
        return int(std::max_element(logits.begin(), logits.end()) - logits.begin()); // first (lowest id) of ties

    // Subtracting the largest logit before exp keeps every exponent at or below zero, so nothing
    // overflows.
    const float best = *std::max_element(logits.begin(), logits.end());
    std::vector<double> scores(logits.size());
    // A topP of 1 or more, a topK of 0 and a minP of 0 each disable their filter. With all three
    // off, the log-softmax is skipped, because normalising does not change the ratios between
    // tempered scores.
    const bool filtered = (p.topP > 0.0f && p.topP < 1.0f) || p.topK > 0 || p.minP > 0.0f;
    if (filtered) {
        // Log-probabilities, then top-p, min-p and top-k masks, then the temperature.
        double total = 0;
        for (float l : logits)
            total += std::exp(double(l) - best);
        // This is the log of the softmax denominator, computed stably as best + log(sum of exp(l -
        // best)).
        const double logTotal = std::log(total) + best;
        std::vector<double> logp(logits.size());
        for (std::size_t i = 0; i < logits.size(); ++i)
            logp[i] = double(logits[i]) - logTotal;
        std::vector<bool> keep(logits.size(), true);
        std::vector<std::size_t> order(logits.size());
        std::iota(order.begin(), order.end(), 0);
        // Sorted ascending, so order.back() is the most likely token. Stable sorting keeps lower
        // ids first among equal values, and this decides which tied tokens top-k drops.
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return logp[a] < logp[b]; });
        // Walking up from the least likely token, each token is dropped while the mass up to and
        // including it is at most 1 - topP. With probabilities 0.1, 0.2, 0.7 and topP 0.8, the
        // cumulative 0.1 is dropped, while 0.3 and 1.0 exceed 0.2 and are kept.
        if (p.topP > 0.0f && p.topP < 1.0f) {
            double cumulative = 0;
            for (std::size_t i : order) {
                cumulative += std::exp(logp[i]);
                keep[i] = keep[i] && cumulative > 1.0 - p.topP;
            }
        }
        if (p.minP > 0.0f) {
            // Keeps tokens whose probability is at least minP times the top token's. With minP 0.1
            // and a top probability of 0.5, anything under 0.05 goes.
            const double threshold = logp[order.back()] + std::log(double(p.minP));
            for (std::size_t i = 0; i < logp.size(); ++i)
                keep[i] = keep[i] && logp[i] >= threshold;
        }
        // Drops the size - topK least likely entries: with five tokens and topK 2, ranks 0 to 2 go
        // and order[3] and order[4] remain. The three masks combine, so a token must pass all of
        // them.
        if (p.topK > 0 && std::size_t(p.topK) < order.size())
            for (std::size_t r = 0; r + std::size_t(p.topK) < order.size(); ++r)
                keep[order[r]] = false;
        // Kept tokens are weighted relative to the top token, which scores 1. Dropped tokens get 0
        // and can never be drawn.
        for (std::size_t i = 0; i < logits.size(); ++i)
            scores[i] = keep[i] ? std::exp((logp[i] - logp[order.back()]) / p.temperature) : 0.0;
    } else {
        for (std::size_t i = 0; i < logits.size(); ++i)
            scores[i] = std::exp((double(logits[i]) - best) / p.temperature);
    }
    double total = 0;
    for (double s : scores)
        total += s;
    // Inverse-CDF draw: u is uniform on [0, total), and the first index whose running sum exceeds
    // u is returned.
    const double u = std::uniform_real_distribution<double>(0.0, total)(random_);
    double cumulative = 0;
    std::size_t last = 0;
    for (std::size_t i = 0; i < scores.size(); ++i) {
        // Zero weights, from masking or from exp underflow, are skipped, so they are never
        // returned.
        if (scores[i] <= 0)
            continue;
        last = i;
        cumulative += scores[i];
        if (u < cumulative)
            return int(i);
    }
    // Reached only when rounding leaves u at or past the final running sum; the last token with a
    // positive weight is returned then.
    return int(last);
}

// ---------------------------------------------------------------- sessions

ChatSession::ChatSession(std::shared_ptr<const ModelContainer> container, std::optional<std::string> instructions,
                         std::optional<PromptCache> cache, GenerateParameters parameters, ordered_json templateContext)
    : container_(std::move(container)),
      instructions_(std::move(instructions)),
      startedWithCache_(cache.has_value()),
      parameters_(parameters),
      context_(std::move(templateContext)),
      sampler_(parameters)
{
    // maxKVSize and kvBits are rejected outright rather than ignored.
    if (parameters_.maxKVSize || parameters_.kvBits)
        throw UnsupportedParameterError("The text runtime keeps full, unquantised key-value caches only.");
    // A zero or negative step would make the prefill loop in respond never advance.
    if (parameters_.prefillStepSize <= 0)
        throw UnsupportedParameterError("The prefill step size must be positive.");
    // A cache passed in is moved in; otherwise the model makes a fresh one. Its layer count must
    // equal the model's.
    cache_ = cache ? std::move(*cache) : container_->model().makeCache();
    if (cache_.size() != std::size_t(container_->model().config().layers))
        throw KVCacheError("The starting key-value cache has " + std::to_string(cache_.size()) +
                           " layers; the model has " + std::to_string(container_->model().config().layers));
}

ChatAnswer ChatSession::respond(const std::string& userMessage)
{
    std::vector<ChatMessage> messages;
    // The system message is rendered only on the first turn of a session that did not start from a
    // cache. Later turns render just the user message, and earlier context lives in the cache.
    if (!startedWithCache_ && history_.empty() && instructions_)
        messages.push_back({"system", *instructions_});
    messages.push_back({"user", userMessage});
    std::vector<int> prompt = container_->applyChatTemplate(messages, context_);
    ChatAnswer answer;
    answer.promptTokens = int(prompt.size());
    // An empty prompt would leave logits empty for the first draw.
    if (prompt.empty())
        throw std::runtime_error("The chat template rendered no tokens.");

    const Qwen3Model& model = container_->model();
    std::vector<float> logits;
    // Prefill runs in chunks of prefillStepSize, and only the last chunk's logits, those for the
    // next token, are kept. A 1200-token prompt with a step of 512 runs 512, 512, then 176 tokens.
    for (std::size_t at = 0; at < prompt.size(); at += std::size_t(parameters_.prefillStepSize)) {
        const std::size_t n = std::min(prompt.size() - at, std::size_t(parameters_.prefillStepSize));
        logits = model.forward(std::span<const int>(prompt.data() + at, n), cache_);
    }
    // history_ collects every turn's prompt tokens. Draft lookup reads it, and it is passed to
    // sampleAlongDraft.
    history_.insert(history_.end(), prompt.begin(), prompt.end());

    // The token after the last one allowed still decides: an end token there means the answer
    // was complete at exactly the cap's length, anything else that it was cut off.
    const auto& stops = container_->stopTokens();
    // Returns whether generation continues. Stop tokens never enter answer.tokens, and a token
    // past the cap is dropped without setting reachedEnd.
    auto emit = [&](int token) {
        if (stops.count(token)) {
            answer.reachedEnd = true;
            return false;
        }
        if (int(answer.tokens.size()) >= parameters_.maxTokens)
            return false;
        answer.tokens.push_back(token);
        return true;
    };
    // Each step feeds the last emitted token with drafts looked up in the text so far, and the
    // cache then drops the positions of the drafts the sampler did not take. Drafts reach at
    // most the cap: the token drawn after the cap only decides whether the answer ended.
    // The copy's place in its source starts at this turn's prompt and moves with every draft
    // taken, and past a place in the prompt whose draft was rejected outright. A rejected
    // draft from the answer itself leaves it, or one stray match would end the copy.
    Draft draft;
    // A negative draftTokens takes the kernel path's default. The budget receives each step's
    // drafted and accepted counts, and its limit bounds the next draft.
    DraftBudget budget(parameters_.draftTokens < 0 ? defaultDraftTokens(activeKernelPath()) : parameters_.draftTokens);
    const std::size_t answerStart = history_.size();
    // Marks the start of this turn's prompt in history_: with 300 earlier tokens and a 50-token
    // prompt, answerStart is 350 and copied starts at 300.
    std::size_t copied = answerStart - prompt.size();
    for (;;) {
        // On the first pass the draft is empty and the logits come from the prefill.
        const DraftVerdict verdict = sampleAlongDraft(sampler_, logits, draft.tokens, history_, emit);
        const int drafted = int(draft.tokens.size());
        // The forward pass added cache entries for every drafted token; the entries beyond the
        // accepted ones are removed here.
        trimPromptCache(cache_, drafted - verdict.acceptedDrafts);
        budget.record(drafted, verdict.acceptedDrafts);
        // With draft.source 120 and three drafts accepted, the next lookup continues from 123. A
        // fully rejected draft from the prompt at 120 moves it to 121; one taken from the answer
        // leaves it unchanged.
        if (verdict.acceptedDrafts > 0)
            copied = draft.source + std::size_t(verdict.acceptedDrafts);
        else if (drafted > 0 && draft.source < answerStart)
            copied = draft.source + 1;
        answer.draftedTokens += drafted;
        answer.acceptedDrafts += verdict.acceptedDrafts;
        if (verdict.ended)
            break;
        // Drafts are capped by the remaining room as well as by the budget: with 250 of 256 tokens
        // emitted, at most 6 are drafted.
        const int room = parameters_.maxTokens - int(answer.tokens.size());
        draft = lookUpDraft(history_, std::min(budget.limit(), room), copied);
        // The feed starts with history_'s last token and is followed by the drafts. The third
        // argument to forward is true only when drafts are present.
        std::vector<int> feed{history_.back()};
        feed.insert(feed.end(), draft.tokens.begin(), draft.tokens.end());
        logits = model.forward(feed, cache_, !draft.tokens.empty());
    }
    // Special tokens are skipped when decoding, and the stop token is already absent from
    // answer.tokens.
    answer.text = container_->tokenizer().decode(answer.tokens, true);
    return answer;
}

// ---------------------------------------------------------------- model files

void checkRepositoryId(const std::string& repo)
{
    // Requires the form owner/name. Each side is 1 to 96 characters of letters, digits, '-', '_'
    // or '.', does not start with '-' or '.', and is neither '.' nor '..'. Because '/' fails the
    // character check, a second slash is rejected too.
    const auto slash = repo.find('/');
    auto validPart = [](const std::string& part) {
        if (part.empty() || part.size() > 96 || part == "." || part == ".." || part.front() == '-' || part.front() == '.')
            return false;
        return std::all_of(part.begin(), part.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
        });
    };
    // The whole id may not contain '--' or '..': 'org/model-1.5' passes, while 'org/a--b' and
    // 'org/a..b' throw.
    if (slash == std::string::npos || !validPart(repo.substr(0, slash)) || !validPart(repo.substr(slash + 1)) ||
        repo.find("--") != std::string::npos || repo.find("..") != std::string::npos)
        throw std::invalid_argument("Invalid repository id: " + repo);
}

std::filesystem::path resolveModelFolder(const std::string& repo, const std::string& revision,
                                         std::function<void(double)> progress)
{
    checkRepositoryId(repo);
    // With no file list the client treats any snapshot folder as complete, so that form is
    // only for a model that has no snapshot yet.
    const auto folder = hub::cachedSnapshot(repo, revision, {});
    if (!folder)
        return hub::snapshotDownload(repo, revision, {}, std::move(progress));
    // When a snapshot exists, the required files are config.json, tokenizer.json and the weights.
    // The weights are named from the index when it parses, and are the single model.safetensors
    // otherwise.
    std::vector<std::string> files{"config.json", "tokenizer.json"};
    const auto index = *folder / "model.safetensors.index.json";
    bool weightsNamed = false;
    if (std::filesystem::exists(index)) {
        try {
            // A set, because many tensors share one shard file; each shard is listed once, in
            // sorted order.
            std::set<std::string> shards;
            for (auto& [name, file] : json::parse(std::ifstream(index)).at("weight_map").items())
                shards.insert(file.get<std::string>());
            files.push_back("model.safetensors.index.json");
            files.insert(files.end(), shards.begin(), shards.end());
            weightsNamed = true;
        } catch (const std::exception&) {
            // A broken index: fetch the single-file form, and the loader says what is wrong.
        }
    }
    if (!weightsNamed)
        files.push_back("model.safetensors");
    // If every listed file is present, nothing is downloaded. tokenizer_config.json is not
    // required for this check because load treats it as optional, but it is requested when
    // downloading.
    if (auto complete = hub::cachedSnapshot(repo, revision, files))
        return *complete;
    files.push_back("tokenizer_config.json");
    return hub::snapshotDownload(repo, revision, files, std::move(progress));
}

} // namespace korvel::text
