/*
 * Fakes a text-generation runtime and records what the code under test does with it. load logs the
 * description, can block until release or throw for the first failingLoads calls, reports
 * progressSteps and returns a container. The container opens sessions, writes cache files holding
 * only "layers offset" and tokenizes through tokens. One mutex guards every recorded list and
 * counter. Its condition variable wakes both loads held for release and tests waiting for a load
 * to start.
 */
#include "tests/support/scripted_text_generator.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace korvel::testing {

namespace {

class ScriptedCaches final : public TextKVCaches {
public:
    ScriptedCaches(std::size_t layers, int offset) : layers_(layers), offset_(offset) {}
    std::size_t layers() const override { return layers_; }
    // A cache with no layers reports offset 0, whatever offset it was given.
    int offset() const override { return layers_ ? offset_ : 0; }
    // Clamped at both ends: from offset 10, trim(4) leaves 6, trim(20) leaves 0, and a negative
    // count changes nothing.
    void trim(int tokens) override { offset_ -= std::min(offset_, std::max(tokens, 0)); }
    std::shared_ptr<TextKVCaches> copy() const override { return std::make_shared<ScriptedCaches>(layers_, offset_); }

private:
    std::size_t layers_;
    int offset_;
};

class ScriptedSession final : public TextChatSession {
public:
    ScriptedSession(std::shared_ptr<ScriptedTextGenerator> owner, ScriptedTextGenerator::Session session)
        : owner_(std::move(owner)), session_(std::move(session))
    {
    }
    TextChatAnswer respond(const std::string& message) override
    {
        session_.message = message;
        owner_->recordSession(session_);
        // The cache grows by the rendered prompt and one token fed per further answer token.
        std::vector<TextChatMessage> messages;
        // A session resumed from caches already holds its instructions, so only a fresh session
        // counts the system turn.
        if (!session_.startedWithCaches && session_.instructions)
            messages.push_back({"system", *session_.instructions});
        messages.push_back({"user", message});
        // For a fresh session with instructions "abc" and message "hello", tokens gives 1 2 3 3,
        // 10 5 11, 20, so the offset is 8 above startOffset.
        offset_ = session_.startOffset + int(owner_->tokens(messages).size());
        return owner_->answer(session_);
    }
    std::shared_ptr<TextKVCaches> caches() const override
    {
        // Before the first respond, the offset is 0.
        return std::make_shared<ScriptedCaches>(owner_->cacheLayers, offset_);
    }

private:
    std::shared_ptr<ScriptedTextGenerator> owner_;
    ScriptedTextGenerator::Session session_;
    int offset_ = 0;
};

class ScriptedContainer final : public TextModelContainer {
public:
    explicit ScriptedContainer(std::shared_ptr<ScriptedTextGenerator> owner) : owner_(std::move(owner)) {}

    std::unique_ptr<TextChatSession> openSession(std::optional<std::string> instructions,
                                                 std::shared_ptr<TextKVCaches> caches,
                                                 const TextGenerationParameters& parameters,
                                                 const nlohmann::ordered_json& context) override
    {
        ScriptedTextGenerator::Session s;
        s.instructions = std::move(instructions);
        // The start offset is that of the caches being resumed, or 0 when there are none.
        s.startedWithCaches = caches != nullptr;
        s.startOffset = caches ? caches->offset() : 0;
        s.parameters = parameters;
        s.context = context;
        return std::make_unique<ScriptedSession>(owner_, std::move(s));
    }
    void saveCaches(const std::filesystem::path& file, const TextKVCaches& caches) override
    {
        // Recorded before the failSave check, so paths whose save threw are listed too.
        owner_->recordFile(file.string());
        if (owner_->failSave)
            throw std::runtime_error("disk full");
        std::ofstream out(file, std::ios::trunc);
        out << caches.layers() << " " << caches.offset();
    }
    std::shared_ptr<TextKVCaches> loadCaches(const std::filesystem::path& file) override
    {
        std::ifstream in(file);
        std::size_t layers = 0;
        int offset = 0;
        // Reads back the two numbers saveCaches wrote; any other content throws.
        if (!(in >> layers >> offset))
            throw std::runtime_error("unreadable cache file");
        return std::make_shared<ScriptedCaches>(layers, offset);
    }
    std::vector<int> applyChatTemplate(const std::vector<TextChatMessage>& messages, const nlohmann::ordered_json&) override
    {
        return owner_->tokens(messages);
    }

private:
    std::shared_ptr<ScriptedTextGenerator> owner_;
};

} // namespace

std::vector<int> ScriptedTextGenerator::tokens(const std::vector<TextChatMessage>& messages) const
{
    std::vector<int> out;
    for (const TextChatMessage& m : messages) {
        if (m.role == "system")
            out.insert(out.end(), {1, 2, 3, int(m.content.size() % 97)});
        else
            out.insert(out.end(), {10, int(m.content.size() % 89), 11});
    }
    if (brokenTemplate && messages.size() == 1)
        out.insert(out.begin(), 99); // a default system turn sneaks in when none is given
    out.push_back(20); // the generation prompt
    return out;
}

void ScriptedTextGenerator::release()
{
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
}

bool ScriptedTextGenerator::waitForLoadStart(int count)
{
    std::unique_lock lock(mutex_);
    // Waits in real time for at most 10 s, and returns false if fewer loads have started by then.
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return loadsStarted_ >= count; });
}

int ScriptedTextGenerator::loads() const
{
    std::lock_guard lock(mutex_);
    return loads_;
}

int ScriptedTextGenerator::releases() const
{
    std::lock_guard lock(mutex_);
    return releases_;
}

std::vector<ScriptedTextGenerator::Session> ScriptedTextGenerator::sessions() const
{
    std::lock_guard lock(mutex_);
    return sessions_;
}

std::vector<std::string> ScriptedTextGenerator::cacheFiles() const
{
    std::lock_guard lock(mutex_);
    return files_;
}

bool ScriptedTextGenerator::anyCacheFileLeft() const
{
    // Checks the disk at call time, so a file the code under test deleted no longer counts.
    for (const std::string& path : cacheFiles())
        if (std::filesystem::exists(path))
            return true;
    return false;
}

TextModelDescription ScriptedTextGenerator::lastDescription() const
{
    std::lock_guard lock(mutex_);
    return description_;
}

void ScriptedTextGenerator::recordSession(Session session)
{
    std::lock_guard lock(mutex_);
    sessions_.push_back(std::move(session));
}

void ScriptedTextGenerator::recordFile(const std::string& path)
{
    std::lock_guard lock(mutex_);
    files_.push_back(path);
}

std::shared_ptr<TextModelContainer> ScriptedTextGenerator::load(const TextModelDescription& description,
                                                                std::function<void(double)> progress)
{
    bool fail = false;
    {
        std::unique_lock lock(mutex_);
        description_ = description;
        // Counted and announced before any hold, so waitForLoadStart sees a load that is still
        // blocked.
        ++loadsStarted_;
        changed_.notify_all();
        if (holdLoads)
            changed_.wait(lock, [&] { return released_; });
        ++loads_;
        // Counted under the lock, so concurrent loads get distinct numbers. With failingLoads 2,
        // loads one and two throw and the third succeeds.
        fail = loads_ <= failingLoads;
    }
    if (fail)
        throw std::runtime_error("no network");
    for (double step : progressSteps)
        progress(step);
    // The container shares ownership of the generator, so the generator must itself be owned by a
    // shared_ptr.
    return std::make_shared<ScriptedContainer>(shared_from_this());
}

void ScriptedTextGenerator::releaseMemory()
{
    std::lock_guard lock(mutex_);
    ++releases_;
}

} // namespace korvel::testing
