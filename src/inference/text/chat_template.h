#pragma once

// The model's own chat template, executed by a small interpreter of the template language
// subset that chat templates use, with the environment that model tooling renders with
// (trim_blocks and lstrip_blocks on, loop controls available). The template is parsed once;
// anything outside the subset fails at parse time, so a model with an unusual template is
// refused at load instead of rendering a wrong prompt.

#include <nlohmann/json.hpp>

#include <memory>
#include <stdexcept>
#include <string>

namespace korvel::text {

// A template that does not parse, uses an unsupported construct, or fails while rendering
// (including its own raise_exception calls).
class ChatTemplateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ChatTemplate {
public:
    explicit ChatTemplate(const std::string& source); // throws ChatTemplateError
    ~ChatTemplate();
    ChatTemplate(ChatTemplate&&) noexcept;
    ChatTemplate& operator=(ChatTemplate&&) noexcept;

    // Renders with the given variables (messages, add_generation_prompt, tokens, extra context).
    std::string render(const nlohmann::ordered_json& context) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace korvel::text
