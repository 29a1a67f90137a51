/*
 * Treats the fuzz input as chat template source and, if it constructs, renders it with a fixed
 * context. The context has system, user and assistant messages (the last with a tool call), a
 * generation-prompt flag, a start token and one tool. Only ChatTemplateError is expected; any
 * other exception or a crash fails the run.
 */
#include "inference/text/chat_template.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Input: a template, rendered with a small conversation when it parses.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using korvel::text::ChatTemplate;
    using korvel::text::ChatTemplateError;
    // Built once per process, since the context never changes between inputs.
    static const nlohmann::ordered_json context = {
        {"messages",
         {{{"role", "system"}, {"content", "Fix the text."}},
          {{"role", "user"}, {"content", "hello  world"}},
          {{"role", "assistant"}, {"content", "Hello world."}, {"tool_calls", {{{"name", "f"}, {"arguments", {{"x", 1}}}}}}}}},
        {"add_generation_prompt", true},
        {"bos_token", "<s>"},
        {"tools", {{{"type", "function"}, {"function", {{"name", "f"}, {"parameters", {{"x", 1.5}}}}}}}}};
    try {
        const ChatTemplate chat(std::string(reinterpret_cast<const char*>(data), size));
        chat.render(context);
    } catch (const ChatTemplateError&) {
    }
    return 0;
}
