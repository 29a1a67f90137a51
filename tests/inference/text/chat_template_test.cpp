#include "commands/rewriter.h"
#include "inference/text/chat_template.h"
#include "tests/support/tiny_text_model.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace korvel::text;
using Json = nlohmann::ordered_json;

namespace {

std::string reference(const std::string& source, const Json& context)
{
    const Json request = {{"template", source}, {"context", context}};
    return korvel::testing::runTool("render_chat_template.py", {}, QByteArray::fromStdString(request.dump()));
}

std::string tinyTemplate()
{
    std::ifstream in(korvel::testing::tinyTextModel() / "tokenizer_config.json");
    return Json::parse(in)["chat_template"].get<std::string>();
}

Json messages(std::initializer_list<std::pair<const char*, std::string>> list)
{
    Json out = Json::array();
    for (const auto& [role, content] : list)
        out.push_back({{"role", role}, {"content", content}});
    return out;
}

} // namespace

// The model's template over the message lists the rewriter sends (its real prompts, with the
// generation prompt and enable_thinking false), and a few other conversations, renders exactly
// as the reference renderer does.
TEST(ChatTemplateTest, ModelTemplateMatchesTheReferenceRenderer)
{
    const std::string source = tinyTemplate();
    const ChatTemplate chat(source);
    const std::string cleanup = korvel::Rewriter::cleanupPrompt().toStdString();
    const std::string rewrite = korvel::Rewriter::rewritePrompt().toStdString();
    const std::vector<Json> contexts = {
        {{"messages", messages({{"system", cleanup}, {"user", "x"}})}, {"add_generation_prompt", true}, {"enable_thinking", false}},
        {{"messages", messages({{"user", "x"}})}, {"add_generation_prompt", true}, {"enable_thinking", false}},
        {{"messages", messages({{"system", rewrite}, {"user", "Instruction: shorter\n\nText:\nA caf\xC3\xA9 \"quote\""}})},
         {"add_generation_prompt", true}, {"enable_thinking", false}},
        {{"messages", messages({{"user", "<dictation>um hi</dictation>"}})}, {"add_generation_prompt", true}},
        {{"messages", messages({{"system", "s"}, {"user", "q"}, {"assistant", "<think>\nr\n</think>\n\nanswer"}, {"user", "again"}})},
         {"add_generation_prompt", false}},
        {{"messages", messages({{"user", "<tool_response>ok"}, {"assistant", "\nfine\n"}})},
         {"tools", Json::array({{{"name", "f\xC3\xBC"}, {"parameters", {{"b", 1}, {"a", {1.5, true, nullptr}}}}}})},
         {"add_generation_prompt", true}},
    };
    for (const Json& context : contexts) {
        SCOPED_TRACE(context.dump());
        EXPECT_EQ(chat.render(context), reference(source, context));
    }
}

// Whitespace control (trim_blocks, lstrip_blocks, "-" and "+"), loops, slices, tests, filters
// and string methods, each against the reference renderer.
TEST(ChatTemplateTest, LanguageSubsetMatchesTheReferenceRenderer)
{
    const Json context = {{"items", {"a", "bb", "ccc"}}, {"n", 3}, {"text", "  x,y , z\n"}, {"flag", false},
                          {"map", {{"k", "v"}, {"z", 2}}}};
    const std::vector<std::string> templates = {
        "{% for i in items %}\n  {{ i }}\n{% endfor %}\nend\n",
        "  {% if n > 2 %}\n    big\n  {% else %}\n    small\n  {% endif %}\n",
        "a  {%- if true -%}  b  {%- endif %}  c\n{#- note -#}\n  d {%+ if true %}e{% endif %}",
        "{% for i in items[::-1] %}{{ loop.index }}{{ i }}{% if not loop.last %},{% endif %}{% endfor %}",
        "{{ items[1:] }}|{{ items[-1] }}|{{ 'hello'[1:3] }}|{{ items | length }}|{{ items | join('-') }}",
        "{{ text.strip() }}|{{ text.split(',') }}|{{ text.lstrip(' x') }}|{{ text.split() | length }}",
        "{% set ns = namespace(count=0) %}{% for i in items %}{% if i == 'bb' %}{% continue %}{% endif %}"
        "{% set ns.count = ns.count + 1 %}{% endfor %}{{ ns.count }}",
        "{% for i in items %}{% if loop.index0 == 2 %}{% break %}{% endif %}{{ i }}{% endfor %}",
        "{{ flag is false }} {{ missing is defined }} {{ n is number }} {{ 'a' in items }} {{ 'q' not in 'abc' }}",
        "{% if flag %}1{% elif n == 3 and items %}2{% else %}3{% endif %} {{ 'y' if flag else 'n' }}",
        "{{ missing | default('dflt') }} {{ map.k }} {{ map['z'] + 1 }} {{ (n * 2) // 4 }} {{ 7 % 3 }} {{ 'a' ~ n }}",
        "{% for k, v in map.items() %}{{ k }}={{ v }};{% endfor %}{{ map | tojson }}",
        "{{ text.startswith('  x') }} {{ text.endswith('\\n') }} {{ text.replace(',', ';') }} {{ n - 5 }} {{ 'A'.lower() }}",
        "{% for i in [] %}x{% else %}empty{% endfor %} {{ none }} {{ true }} {{ [1, 'two'] }}",
    };
    for (const std::string& source : templates) {
        SCOPED_TRACE(source);
        EXPECT_EQ(ChatTemplate(source).render(context), reference(source, context));
    }
}

TEST(ChatTemplateTest, UnsupportedConstructsAndRaisedErrorsFail)
{
    EXPECT_THROW(ChatTemplate("{% macro f() %}x{% endmacro %}"), ChatTemplateError);
    EXPECT_THROW(ChatTemplate("{% if x %}unclosed"), ChatTemplateError);
    EXPECT_THROW(ChatTemplate("{{ 1 + }}"), ChatTemplateError);
    const ChatTemplate raising("{% if messages | length == 0 %}{{ raise_exception('No messages') }}{% endif %}");
    try {
        raising.render({{"messages", Json::array()}});
        FAIL() << "expected a template error";
    } catch (const ChatTemplateError& error) {
        EXPECT_NE(std::string(error.what()).find("No messages"), std::string::npos);
    }
}
