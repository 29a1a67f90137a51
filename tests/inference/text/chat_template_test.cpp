/*
 * Checks the chat template renderer against a reference renderer run as an external tool, first on
 * the model's own template with the rewriter's real prompts and then on small templates that cover
 * the supported language subset. It also checks that unsupported constructs, unclosed blocks, bad
 * syntax and raise_exception all surface as ChatTemplateError. Runaway templates (integer
 * overflow, deep nesting, huge loops and oversized output) must also fail, with a message naming
 * the limit they hit. Each comparison is exact string equality, so the renderer's whitespace and
 * formatting must match the reference byte for byte.
 */
#include "commands/rewriter.h"
#include "inference/text/chat_template.h"
#include "tests/support/tiny_text_model.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace korvel::text;
using Json = nlohmann::ordered_json;

namespace {

// Packs the template source and context into one JSON object and hands its dumped text to the
// render_chat_template.py tool; the string it returns is what ChatTemplate::render must equal
// exactly.
std::string reference(const std::string& source, const Json& context)
{
    const Json request = {{"template", source}, {"context", context}};
    return korvel::testing::runTool("render_chat_template.py", {}, QByteArray::fromStdString(request.dump()));
}

// Reads the chat_template string from the tiny test model's tokenizer_config.json, so the first
// test renders the template text that model carries; Json::parse throws if the file is missing or
// not valid JSON.
std::string tinyTemplate()
{
    std::ifstream in(korvel::testing::tinyTextModel() / "tokenizer_config.json");
    return Json::parse(in)["chat_template"].get<std::string>();
}

// Builds the messages array in list order, each entry an object with role first and content
// second; ordered_json keeps that key order in any dump of it.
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
    // The rewriter's own cleanup and rewrite prompts are rendered, so the system text actually
    // sent in use is covered, not a sample of it.
    const std::string cleanup = korvel::Rewriter::cleanupPrompt().toStdString();
    const std::string rewrite = korvel::Rewriter::rewritePrompt().toStdString();
    // Contexts with and without enable_thinking, a user text with a non-ASCII character and
    // quotes, an assistant turn holding a think block, and a tools list with a non-ASCII name and
    // nested mixed parameters.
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
        // SCOPED_TRACE attaches the context's JSON to any mismatch, so a failing case can be told
        // apart from the others.
        EXPECT_EQ(chat.render(context), reference(source, context));
    }
}

// Whitespace control (trim_blocks, lstrip_blocks, "-" and "+"), loops, slices, tests, filters
// and string methods, each against the reference renderer.
TEST(ChatTemplateTest, LanguageSubsetMatchesTheReferenceRenderer)
{
    // One value of each kind the templates need: a list, an integer, a comma string padded with
    // spaces and a newline, a false flag, and a map with a string and an integer entry.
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
        "{% for i in items if i != 'bb' %}{{ loop.index }}{{ i }}{% else %}none{% endfor %}"
        "{% for i in items if i == 'q' %}x{% else %}none{% endfor %}",
    };
    for (const std::string& source : templates) {
        SCOPED_TRACE(source);
        EXPECT_EQ(ChatTemplate(source).render(context), reference(source, context));
    }
}

TEST(ChatTemplateTest, UnsupportedConstructsAndRaisedErrorsFail)
{
    // These three fail while the constructor parses, before any render: an unsupported macro, an
    // if never closed, and an operator with no right operand.
    EXPECT_THROW(ChatTemplate("{% macro f() %}x{% endmacro %}"), ChatTemplateError);
    EXPECT_THROW(ChatTemplate("{% if x %}unclosed"), ChatTemplateError);
    EXPECT_THROW(ChatTemplate("{{ 1 + }}"), ChatTemplateError);
    // raise_exception runs only when messages is empty; the caught error's text must carry the
    // template's own message.
    const ChatTemplate raising("{% if messages | length == 0 %}{{ raise_exception('No messages') }}{% endif %}");
    try {
        raising.render({{"messages", Json::array()}});
        FAIL() << "expected a template error";
    } catch (const ChatTemplateError& error) {
        EXPECT_NE(std::string(error.what()).find("No messages"), std::string::npos);
    }
}

// Hostile or broken templates (a model repository is anyone's) get a template error that says
// what went wrong, never a crash, a wrapped number, or minutes and gigabytes of work.
TEST(ChatTemplateTest, RunawayTemplatesFailWithAClearError)
{
    // Each of these three builds 5000 levels: parentheses around one literal, a left-to-right
    // chain of additions, and if blocks never closed, which must hit the depth limit rather than
    // run out of stack.
    const std::string deepParentheses = "{{ " + std::string(5000, '(') + "1" + std::string(5000, ')') + " }}";
    std::string longChain = "{{ 1";
    for (int i = 0; i < 5000; ++i)
        longChain += " + 1";
    longChain += " }}";
    // Fifty additions per output expression, so 50000 loop iterations add up to enough evaluation
    // steps to pass the step limit while staying under the loop limit.
    std::string sum50;
    for (int i = 0; i < 50; ++i)
        sum50 += " + 1";
    std::string deepBlocks;
    for (int i = 0; i < 5000; ++i)
        deepBlocks += "{% if true %}";
    const struct {
        std::string source;
        const char* error;
    } cases[] = {
        {"{{ 9223372036854775807 + 1 }}", "integer overflow"},
        {"{{ -9223372036854775807 - 2 }}", "integer overflow"},
        {"{{ 4294967296 * 4294967296 }}", "integer overflow"},
        {"{{ (-9223372036854775807 - 1) // -1 }}", "integer overflow"},
        {"{{ -(-9223372036854775807 - 1) }}", "integer overflow"},
        {"{{ 2 ** 64 }}", "integer overflow"},
        {"{{ [1, 2][10.0 ** 300] }}", "out of range for an integer"},
        {"{{ range(3)[-(10.0 ** 19)] }}", "out of range for an integer"},
        {"{{ 99999999999999999999 }}", "the number 99999999999999999999 is out of range"},
        {"{{ messages[] }}", "an empty subscript"},
        {"{{ range(1000000000)|length }}", "is too long"},
        {"{{ ('abcdefgh' * 1000000000)|length }}", "builds more than"},
        {"{{ messages|tojson(indent=100000000) }}", "indent of 100000000 is too large"},
        {deepParentheses, "nesting deeper than"},
        {longChain, "nested deeper than"},
        {deepBlocks, "nesting deeper than"},
        {"{% set ns = namespace(x=[]) %}{% for i in range(100000) %}{% set ns.x = [ns.x] %}{% endfor %}{{ ns.x }}",
         "a value nested deeper than"},
        {"{% for i in range(1000) %}{% for j in range(1000) %}{% endfor %}{% endfor %}", "loops run more than 100000 times"},
        {"{% for i in range(50000) %}{{ i" + sum50 + " }}{% endfor %}", "runs for more than 2000000 steps"},
    };
    // One user message, so templates that read messages find a non-empty list and fail only for
    // the reason under test.
    const Json context = {{"messages", messages({{"user", "hi"}})}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source.substr(0, 120));
        try {
            // Construction or rendering must throw; reaching the next line means the template ran
            // to completion.
            ChatTemplate(c.source).render(context);
            ADD_FAILURE() << "expected a template error";
        } catch (const ChatTemplateError& error) {
            // The fragment need only appear somewhere in the message; the full text is printed
            // when it does not.
            EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos) << error.what();
        }
    }
    // Python's results at the edges of the range still come out.
    EXPECT_EQ(ChatTemplate("{{ (-9223372036854775807 - 1) % -1 }} {{ 9223372036854775807 // -1 }} {{ -7 // 2 }} "
                           "{{ -7 % 3 }} {{ 7 % -3 }} {{ 3 ** 39 }} {{ 2.5|int }}")
                  .render(context),
              "0 -9223372036854775807 -4 2 -2 4052555153018976267 2");
    // A slice step that would carry the index past the 64-bit range ends the slice there.
    EXPECT_EQ(ChatTemplate("{{ 'abc'[1::9223372036854775807] }} {{ [1, 2, 3][2::9223372036854775807] }} "
                           "{{ 'abc'[2::-9223372036854775807 - 1] }} {{ 'abc'[-1:-9223372036854775807:-2] }}")
                  .render(context),
              "b [3] c ca");
}
