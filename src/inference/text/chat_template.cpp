/*
 * Renders chat templates, written in a small template language of {{ }} expressions, {% %} blocks
 * and {# #} comments, against a JSON context to build prompt text. The constructor first runs the
 * source through scan, which cuts it into text, expression and statement chunks and applies the
 * whitespace controls. Parser then turns the chunks into a tree of Node bodies, with expressions
 * built by lex and ExprParser. Each render call creates a fresh Renderer, which walks that tree
 * with a stack of JSON scopes, evaluates expressions to nlohmann::ordered_json values and appends
 * text. Failures surface as ChatTemplateError, and counters for nesting, steps, loop iterations
 * and bytes built stop runaway templates.
 */
#include "inference/text/chat_template.h"

#include "inference/text/utf8.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <variant>
#include <vector>

namespace korvel::text {

using Value = nlohmann::ordered_json;

namespace {

// Undefined, the result of a missing name, attribute or item, is a discarded JSON value, which
// keeps it distinct from none. It renders as empty text, is falsy, equals only another undefined,
// and serializes to null in tojson.
Value undefined() { return Value(Value::value_t::discarded); }
bool isUndefined(const Value& v) { return v.is_discarded(); }

// Every error raised in here passes through this function and gets the common prefix.
// ChatTemplate's constructor and render let this exception type through unchanged.
[[noreturn]] void fail(const std::string& message) { throw ChatTemplateError("chat template: " + message); }

// Limits no real chat template comes near; they keep a hostile one from exhausting the stack,
// the memory or the time of the process.
// Nesting of expressions and of blocks: real templates nest a handful of levels, and their
// longest chains (a + b + c ...) join a dozen terms.
constexpr int maxNesting = 100;
// Nesting of the values a template builds (lists in lists): messages and tools nest a few levels.
constexpr int maxValueDepth = 128;
// Expressions evaluated in one render: a long conversation with tools takes some tens of
// thousands.
constexpr long long maxSteps = 2'000'000;
// Loop iterations of one render, all loops together: a conversation of a thousand messages
// looped over a hundred times.
constexpr long long maxLoopIterations = 100'000;
// Bytes of text and values one render may build in all, copies included (a text grown by
// `~` in a loop counts every copy): a prompt is at most a few hundred KB.
constexpr long long maxBytesBuilt = 256ll << 20;
// The widest tojson indent: templates use 2 or 4.
constexpr long long maxJsonIndent = 64;

// Counts a nesting level for as long as it lives.
class NestingGuard {
public:
    // The counter is held by reference, so all guards on one parser's recursion add to the same
    // depth. With maxNesting at 100, the guard that brings the count to 101 throws.
    explicit NestingGuard(int& depth) : depth_(depth)
    {
        if (++depth_ > maxNesting)
            fail("nesting deeper than " + std::to_string(maxNesting) + " levels");
    }
    // Unwinding, including the unwinding after a later fail, gives each level back.
    ~NestingGuard() { --depth_; }
    // A copy would decrement twice for one increment, so copying is deleted.
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;

private:
    // Refers to the owning parser's depth_ member, so the guard must not outlive that parser.
    int& depth_;
};

// ---------------------------------------------------------------- template tokens

enum class Part { text, expression, statement };

// One piece of scanned source. Text chunks are never empty, because flushText drops empty runs,
// and comment tags leave no chunk at all.
struct Chunk {
    Part kind;
    std::string body; // text, or the code between the delimiters
};

// Tests the six ASCII whitespace characters directly, without consulting the locale.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Removes trailing whitespace only, line breaks included. Example: "a \n\t" gives "a". It serves a
// left '-' marker and the remainder of a limited split.
std::string rstripAll(const std::string& s)
{
    std::size_t end = s.size();
    while (end > 0 && isSpace(s[end - 1]))
        --end;
    return s.substr(0, end);
}

// Splits the source into text and tags, applying the whitespace rules of trim_blocks,
// lstrip_blocks and the "-" and "+" markers.
std::vector<Chunk> scan(const std::string& src)
{
    // Collects the literal text since the last tag. The text is flushed only when a tag arrives,
    // so the whitespace rules see the whole run before that tag.
    std::vector<Chunk> chunks;
    std::string text;
    bool lineStarting = true; // at the start, or right after a swallowed line break
    std::size_t i = 0;
    // Receives the tag's opening character and its left marker. A '-' strips all trailing
    // whitespace, line breaks included. Otherwise a block or comment tag without '+' drops the
    // blanks that stand alone before it on its line. A '{' with no marker, used for variable tags
    // and the final flush, leaves the text as it is.
    auto flushText = [&](char open, char marker) {
        if (marker == '-') {
            text = rstripAll(text);
        } else if (open != '{' && marker != '+') {
            // lstrip_blocks: spaces between the line start and a block or comment tag go.
            const std::size_t lineStart = text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1;
            // Applies only where a line is known to start: after a newline inside the text, or
            // when the text itself began at a line start. Example: "A\n   " before {% if %}
            // becomes "A\n", while "A   " is kept because its line holds other text.
            if (lineStart > 0 || lineStarting) {
                bool blank = true;
                for (std::size_t k = lineStart; k < text.size(); ++k)
                    if (!isSpace(text[k]))
                        blank = false;
                if (blank)
                    text.erase(lineStart);
            }
        }
        if (!text.empty())
            chunks.push_back({Part::text, text});
        text.clear();
    };
    // Each pass moves i past one tag, or stops after the trailing text.
    while (i < src.size()) {
        // Text up to the next tag.
        std::size_t next = src.find('{', i);
        // A '{' that is not followed by '{', '%' or '#' is plain text, so the search moves past
        // it. A '{' as the very last character also stays text. Example: in "{x} {{ y }}" the tag
        // starts at the second brace run.
        while (next != std::string::npos && next + 1 < src.size() && src[next + 1] != '{' && src[next + 1] != '%' &&
               src[next + 1] != '#')
            next = src.find('{', next + 1);
        if (next == std::string::npos || next + 1 >= src.size())
            next = src.size();
        std::string piece = src.substr(i, next - i);
        text += piece;
        if (next >= src.size())
            break;
        const char open = src[next + 1];
        std::size_t codeStart = next + 2;
        char leftMarker = 0;
        // A marker right after the opening delimiter. '-' strips the whitespace before the tag,
        // and '+' shields that whitespace from lstrip_blocks.
        if (codeStart < src.size() && (src[codeStart] == '-' || src[codeStart] == '+')) {
            leftMarker = src[codeStart];
            ++codeStart;
        }
        const std::string close = open == '{' ? "}}" : open == '%' ? "%}" : "#}";
        // The first matching closing delimiter after the code start ends the tag.
        std::size_t end = src.find(close, codeStart);
        if (end == std::string::npos)
            fail("a tag is not closed");
        std::size_t codeEnd = end;
        char rightMarker = 0;
        // A marker right before the closing delimiter. The codeEnd > codeStart check keeps "{{-}}"
        // from reading its one '-' as both markers.
        if (codeEnd > codeStart && (src[codeEnd - 1] == '-' || src[codeEnd - 1] == '+')) {
            rightMarker = src[codeEnd - 1];
            --codeEnd;
        }
        // Text before the tag is flushed with this tag's left marker before the tag's own chunk is
        // added, so chunks keep source order.
        flushText(open, leftMarker);
        std::string code = src.substr(codeStart, codeEnd - codeStart);
        // A comment tag ('#') matches neither branch and leaves nothing behind.
        if (open == '{')
            chunks.push_back({Part::expression, code});
        else if (open == '%')
            chunks.push_back({Part::statement, code});
        // Resumes after the two-character closing delimiter. Any right marker lay inside the code
        // span, before end.
        i = end + 2;
        // What the closing delimiter swallows after itself; a swallowed line break starts a line.
        lineStarting = false;
        // A '-' swallows every following whitespace character, and lineStarting ends true only if
        // the last character swallowed was a newline. Otherwise trim_blocks drops one newline
        // right after a block or comment tag, unless '+' keeps it. Variable tags drop nothing.
        if (rightMarker == '-') {
            while (i < src.size() && isSpace(src[i]))
                lineStarting = src[i++] == '\n';
        } else if (open != '{' && rightMarker != '+' && i < src.size() && src[i] == '\n') {
            ++i;
            lineStarting = true;
        }
    }
    // The final flush passes '{' with no marker, so trailing whitespace at the end of the template
    // is kept.
    flushText('{', 0);
    return chunks;
}

// ---------------------------------------------------------------- expression tokens

enum class Tok { name, string, integer, number, op, end };

// integer and number hold the parsed value of numeric tokens. text holds the digits, the name, the
// operator or the unescaped string value, and it also feeds error messages.
struct Token {
    Tok kind;
    std::string text;
    long long integer = 0;
    double number = 0;
};

// Turns one tag's code into tokens and always appends a Tok::end token. ExprParser's peek and next
// rely on that token to stop at the end.
std::vector<Token> lex(const std::string& code)
{
    std::vector<Token> tokens;
    std::size_t i = 0;
    while (i < code.size()) {
        const char c = code[i];
        if (isSpace(c)) {
            ++i;
        } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            std::size_t j = i;
            while (j < code.size() && (std::isalnum(static_cast<unsigned char>(code[j])) || code[j] == '_'))
                ++j;
            tokens.push_back({Tok::name, code.substr(i, j - i)});
            i = j;
        } else if (std::isdigit(static_cast<unsigned char>(c))) {
            std::size_t j = i;
            bool real = false;
            // Reads digits, underscores and at most one '.' that is followed by a digit. Examples:
            // "1_000" is the integer 1000 and "2.5" is a number. In "1.real" the dot ends the
            // literal, so .real becomes an attribute access.
            while (j < code.size() && (std::isdigit(static_cast<unsigned char>(code[j])) || code[j] == '.' || code[j] == '_')) {
                if (code[j] == '.') {
                    if (real || j + 1 >= code.size() || !std::isdigit(static_cast<unsigned char>(code[j + 1])))
                        break;
                    real = true;
                }
                ++j;
            }
            std::string digits;
            for (std::size_t k = i; k < j; ++k)
                if (code[k] != '_')
                    digits += code[k];
            Token t{real ? Tok::number : Tok::integer, digits};
            const char* first = digits.data();
            const char* last = first + digits.size();
            // from_chars must consume every digit and stay within range. An integer above 2^63-1,
            // such as 9223372036854775808, fails here instead of wrapping.
            const auto parsed = real ? std::from_chars(first, last, t.number) : std::from_chars(first, last, t.integer);
            if (parsed.ec != std::errc() || parsed.ptr != last)
                fail("the number " + digits + " is out of range");
            tokens.push_back(t);
            i = j;
        } else if (c == '"' || c == '\'') {
            std::string value;
            std::size_t j = i + 1;
            for (; j < code.size() && code[j] != c; ++j) {
                // The listed escapes are decoded, and any other escape keeps its backslash and its
                // character as written. A backslash as the last character is taken literally, and
                // the literal is then reported as unclosed.
                if (code[j] == '\\' && j + 1 < code.size()) {
                    const char e = code[++j];
                    switch (e) {
                    case 'n': value += '\n'; break;
                    case 't': value += '\t'; break;
                    case 'r': value += '\r'; break;
                    case '\\': value += '\\'; break;
                    case '"': value += '"'; break;
                    case '\'': value += '\''; break;
                    default: value += '\\'; value += e; break;
                    }
                } else {
                    value += code[j];
                }
            }
            if (j >= code.size())
                fail("a string literal is not closed");
            tokens.push_back({Tok::string, value});
            i = j + 1;
        } else {
            // Each two-character operator comes before the single character it starts with, so
            // "**", "//", "==", "<=" and ">=" match whole. The first match in this order wins.
            static const char* ops[] = {"**", "//", "==", "!=", "<=", ">=", "(", ")", "[", "]", "{", "}", ".", ",",
                                        ":", "|", "~", "+", "-", "*", "/", "%", "<", ">", "="};
            bool found = false;
            for (const char* op : ops) {
                const std::size_t n = std::char_traits<char>::length(op);
                if (code.compare(i, n, op) == 0) {
                    tokens.push_back({Tok::op, op});
                    i += n;
                    found = true;
                    break;
                }
            }
            // Any character outside these groups ends the parse, for example a lone '!' or '&'.
            if (!found)
                fail(std::string("unexpected character '") + c + "'");
        }
    }
    tokens.push_back({Tok::end, ""});
    return tokens;
}

// ---------------------------------------------------------------- expressions

struct Expr;
using ExprPtr = std::shared_ptr<Expr>;

// One node of an expression tree, with kind deciding which fields matter. Children sit in args at
// fixed positions: attr, filter, test and call keep their subject in args[0]. Item and slice keep
// the object and then three parts, with null for an absent part. A conditional keeps its
// condition, its value and an optional else. A dict alternates keys and values.
struct Expr {
    enum Kind { literal, name, list, dict, attr, item, slice, call, filter, test, unary, binary, conditional } kind;
    Value value;                   // literal
    std::string text;              // name, attribute, operator, filter or test name
    std::vector<ExprPtr> args;     // operands, list items, positional arguments
    std::vector<std::pair<std::string, ExprPtr>> kwargs;
    bool negated = false;          // "is not"
    int height = 1;                // levels of the tree below and including this node
};

ExprPtr make(Expr::Kind kind) { auto e = std::make_shared<Expr>(); e->kind = kind; return e; }

// Recursive descent over one tag's tokens, with one function per precedence level, from
// conditional (loosest) down to primary. A caller runs parseExpression or parseSequence, then
// checks atEnd so that no code is left over. Parser::statement also drives it token by token
// through next, isName, isOp and expectName.
class ExprParser {
public:
    explicit ExprParser(std::vector<Token> tokens) : t_(std::move(tokens)) {}

    ExprPtr parseExpression() { return conditional(); }
    // A loop's sequence: an "if" after it filters the loop instead of starting a conditional.
    ExprPtr parseSequence()
    {
        // The loop sequence counts one nesting level, just as conditional does for a full
        // expression.
        const NestingGuard guard(depth_);
        return orExpr();
    }
    // True once only Tok::end remains. Callers use it to reject leftover code such as {{ a b }}.
    bool atEnd() const { return t_[p_].kind == Tok::end; }
    // Clamps to the last token, Tok::end, so lookahead past the end keeps seeing that token.
    // Callers look at most one token ahead.
    const Token& peek(int ahead = 0) const { return t_[std::min(p_ + ahead, t_.size() - 1)]; }
    bool isOp(const char* op, int ahead = 0) const { return peek(ahead).kind == Tok::op && peek(ahead).text == op; }
    bool isName(const char* name, int ahead = 0) const { return peek(ahead).kind == Tok::name && peek(ahead).text == name; }
    // Returns the current token and advances, but never past Tok::end. Repeated calls at the end
    // keep returning that token.
    Token next() { return t_[p_ < t_.size() - 1 ? p_++ : p_]; }
    void expectOp(const char* op)
    {
        if (!isOp(op))
            fail(std::string("expected '") + op + "' but found '" + peek().text + "'");
        ++p_;
    }
    std::string expectName()
    {
        if (peek().kind != Tok::name)
            fail("expected a name but found '" + peek().text + "'");
        return next().text;
    }

private:
    // The inline form "value if condition else other". The else part recurses into conditional, so
    // "a if x else b if y else c" chains to the right. Without an else, a false condition yields
    // undefined.
    ExprPtr conditional()
    {
        const NestingGuard guard(depth_);
        ExprPtr body = orExpr();
        if (isName("if")) {
            ++p_;
            // Stores the condition before the value because the value was parsed first. eval reads
            // args as condition, value, else.
            auto e = make(Expr::conditional);
            e->args.push_back(orExpr());
            e->args.push_back(body);
            if (isName("else")) {
                ++p_;
                e->args.push_back(conditional());
            }
            return grown(e);
        }
        return body;
    }
    // Every binary level folds left in a loop, so a - b - c becomes (a - b) - c.
    ExprPtr binary(const std::string& op, ExprPtr a, ExprPtr b)
    {
        auto e = make(Expr::binary);
        e->text = op;
        e->args = {std::move(a), std::move(b)};
        return grown(e);
    }
    // Sets a finished node's height; a chain like 1+1+1+... grows the tree without nesting the
    // parser, and evaluating (and freeing) the tree recurses along it.
    static ExprPtr grown(ExprPtr e)
    {
        // Null args come from absent slice parts. Example: a chain of 101 terms joined by + builds
        // 100 binary nodes with heights 2 to 101 and fails, while 100 terms reach the limit
        // exactly.
        int height = 0;
        for (const auto& arg : e->args)
            if (arg)
                height = std::max(height, arg->height);
        for (const auto& [key, arg] : e->kwargs)
            height = std::max(height, arg->height);
        e->height = height + 1;
        if (e->height > maxNesting)
            fail("an expression nested deeper than " + std::to_string(maxNesting) + " levels");
        return e;
    }
    ExprPtr orExpr()
    {
        ExprPtr left = andExpr();
        // or binds looser than and, which binds looser than not. So "a or b and not c" is a or (b
        // and (not c)).
        while (isName("or")) {
            ++p_;
            left = binary("or", left, andExpr());
        }
        return left;
    }
    ExprPtr andExpr()
    {
        ExprPtr left = notExpr();
        while (isName("and")) {
            ++p_;
            left = binary("and", left, notExpr());
        }
        return left;
    }
    ExprPtr notExpr()
    {
        // not recurses to the right, and each stacked not adds a guarded level. "not not x"
        // becomes two unary nodes.
        if (isName("not")) {
            ++p_;
            const NestingGuard guard(depth_);
            auto e = make(Expr::unary);
            e->text = "not";
            e->args.push_back(notExpr());
            return grown(e);
        }
        return compare();
    }
    ExprPtr compare()
    {
        // Comparisons fold left, so a < b < c becomes (a < b) < c, which compares a boolean with
        // c. "not in" requires the two name tokens back to back.
        ExprPtr left = math1();
        while (true) {
            if (peek().kind == Tok::op && (peek().text == "==" || peek().text == "!=" || peek().text == "<" ||
                                           peek().text == ">" || peek().text == "<=" || peek().text == ">=")) {
                const std::string op = next().text;
                left = binary(op, left, math1());
            } else if (isName("in")) {
                ++p_;
                left = binary("in", left, math1());
            } else if (isName("not") && isName("in", 1)) {
                p_ += 2;
                left = binary("not in", left, math1());
            } else {
                return left;
            }
        }
    }
    // In this grammar ~ sits between + - and * / // %. It binds tighter than + and -, so a ~ b + c
    // groups as (a ~ b) + c.
    ExprPtr math1()
    {
        ExprPtr left = concat();
        while (isOp("+") || isOp("-")) {
            const std::string op = next().text;
            left = binary(op, left, concat());
        }
        return left;
    }
    ExprPtr concat()
    {
        ExprPtr left = math2();
        while (isOp("~")) {
            ++p_;
            left = binary("~", left, math2());
        }
        return left;
    }
    ExprPtr math2()
    {
        ExprPtr left = power();
        while (isOp("*") || isOp("/") || isOp("//") || isOp("%")) {
            const std::string op = next().text;
            left = binary(op, left, power());
        }
        return left;
    }
    // ** folds left and takes unary operands. So 2 ** 3 ** 2 groups as (2 ** 3) ** 2 = 64, and -2
    // ** 2 groups as (-2) ** 2 = 4.
    ExprPtr power()
    {
        ExprPtr left = unary();
        while (isOp("**")) {
            ++p_;
            left = binary("**", left, unary());
        }
        return left;
    }
    // A sign covers everything after it, filters included, because its operand is parsed by unary,
    // which applies filters. So -x|length parses as -(x|length).
    ExprPtr unary()
    {
        if (isOp("-") || isOp("+")) {
            const NestingGuard guard(depth_);
            auto e = make(Expr::unary);
            e->text = next().text;
            e->args.push_back(unary());
            return grown(e);
        }
        ExprPtr e = postfix(primary());
        return filters(e);
    }
    // Filters and tests apply left to right after postfix access. So x.a|first is first(x.a), and
    // "x|length is number" tests the length.
    ExprPtr filters(ExprPtr e)
    {
        while (true) {
            if (isOp("|")) {
                ++p_;
                auto f = make(Expr::filter);
                f->text = expectName();
                f->args.push_back(e);
                if (isOp("("))
                    arguments(*f);
                e = grown(f);
            } else if (isName("is")) {
                ++p_;
                auto t = make(Expr::test);
                if (isName("not")) {
                    ++p_;
                    t->negated = true;
                }
                t->text = expectName();
                t->args.push_back(e);
                if (isOp("("))
                    arguments(*t);
                else if (peek().kind == Tok::string || peek().kind == Tok::integer || peek().kind == Tok::number ||
                         (peek().kind == Tok::name && !isName("and") && !isName("or") && !isName("else") &&
                          !isName("if") && !isName("is") && !isName("in") && !isName("not")))
                    t->args.push_back(postfix(primary()));
                e = grown(t);
            } else {
                return e;
            }
        }
    }
    // A name followed directly by a single '=' starts a keyword argument, and anything else is
    // positional. Keyword and positional arguments may interleave. A trailing comma before ')' is
    // accepted.
    void arguments(Expr& call)
    {
        expectOp("(");
        while (!isOp(")")) {
            if (peek().kind == Tok::name && isOp("=", 1)) {
                std::string key = next().text;
                ++p_;
                call.kwargs.emplace_back(key, parseExpression());
            } else {
                call.args.push_back(parseExpression());
            }
            if (!isOp(")"))
                expectOp(",");
        }
        expectOp(")");
    }
    // Attribute access, subscripts and calls chain left to right, and each nests the previous
    // result as args[0]. Example: messages[0].content.
    ExprPtr postfix(ExprPtr e)
    {
        while (true) {
            if (isOp(".")) {
                ++p_;
                auto a = make(Expr::attr);
                a->text = expectName();
                a->args.push_back(e);
                e = grown(a);
            } else if (isOp("[")) {
                ++p_;
                // parts holds start, stop and step, and each ':' moves to the next slot. Example:
                // x[::-1] leaves start and stop null and puts -1 in step. x[1 2] fails because
                // slot 0 would be filled twice.
                std::array<ExprPtr, 3> parts{};
                int index = 0;
                bool isSlice = false;
                while (!isOp("]")) {
                    if (isOp(":")) {
                        ++p_;
                        isSlice = true;
                        if (++index > 2)
                            fail("a slice has too many parts");
                        continue;
                    }
                    if (parts[index])
                        fail("expected ']' but found '" + peek().text + "'");
                    parts[index] = parseExpression();
                }
                // A plain subscript needs an index. "x[:]" is allowed and slices the whole
                // sequence.
                if (!isSlice && !parts[0])
                    fail("an empty subscript");
                expectOp("]");
                auto s = make(isSlice ? Expr::slice : Expr::item);
                // There are always four args, with null for missing parts, so eval can address
                // each part by position.
                s->args = {e, parts[0], parts[1], parts[2]};
                e = grown(s);
            } else if (isOp("(")) {
                auto c = make(Expr::call);
                c->args.push_back(e);
                arguments(*c);
                e = grown(c);
            } else {
                return e;
            }
        }
    }
    ExprPtr primary()
    {
        const Token t = next();
        if (t.kind == Tok::string) {
            auto e = make(Expr::literal);
            e->value = t.text;
            while (peek().kind == Tok::string) // adjacent literals join
                e->value = e->value.get<std::string>() + next().text;
            return e;
        }
        if (t.kind == Tok::integer) {
            auto e = make(Expr::literal);
            e->value = t.integer;
            return e;
        }
        if (t.kind == Tok::number) {
            auto e = make(Expr::literal);
            e->value = t.number;
            return e;
        }
        if (t.kind == Tok::name) {
            auto e = make(Expr::literal);
            // Both the lower-case and the capitalized spellings of the constants are literals. Any
            // other name is looked up when the template renders.
            if (t.text == "true" || t.text == "True")
                e->value = true;
            else if (t.text == "false" || t.text == "False")
                e->value = false;
            else if (t.text == "none" || t.text == "None")
                e->value = nullptr;
            else {
                e->kind = Expr::name;
                e->text = t.text;
            }
            return e;
        }
        if (t.kind == Tok::op && t.text == "(") {
            ExprPtr inner = parseExpression();
            // A comma after the first item makes a tuple, represented as a list. (a,) is a
            // one-item list, (a, b,) has two items, and (a) is just a.
            if (isOp(",")) {
                auto list = make(Expr::list);
                list->args.push_back(inner);
                while (isOp(",")) {
                    ++p_;
                    if (isOp(")"))
                        break;
                    list->args.push_back(parseExpression());
                }
                inner = grown(list);
            }
            expectOp(")");
            return inner;
        }
        if (t.kind == Tok::op && t.text == "[") {
            auto list = make(Expr::list);
            // List literals accept a trailing comma: [1, 2,] has two items.
            while (!isOp("]")) {
                list->args.push_back(parseExpression());
                if (!isOp("]"))
                    expectOp(",");
            }
            expectOp("]");
            return grown(list);
        }
        if (t.kind == Tok::op && t.text == "{") {
            auto dict = make(Expr::dict);
            while (!isOp("}")) {
                // Entries go into args as key, value, key, value. Keys are expressions evaluated
                // at render time.
                dict->args.push_back(parseExpression());
                expectOp(":");
                dict->args.push_back(parseExpression());
                if (!isOp("}"))
                    expectOp(",");
            }
            expectOp("}");
            return grown(dict);
        }
        // Reached for an operator that cannot begin an expression, or for Tok::end where an
        // expression is missing, as in {{ }}.
        fail("unexpected '" + t.text + "' in an expression");
    }

    // p_ never passes the final Tok::end. depth_ is the count NestingGuard keeps for this parser
    // alone.
    std::vector<Token> t_;
    std::size_t p_ = 0;
    int depth_ = 0;
};

// ---------------------------------------------------------------- statements

struct Node;
using Body = std::vector<std::shared_ptr<Node>>;

// One statement of the parsed template, with kind deciding the fields in use. A branch keeps its
// if and elif arms in order, plus a final arm with a null condition for else. A loop keeps its
// sequence in expr, its variables in targets, an optional loopFilter, and an elseBody that runs
// when nothing is iterated.
struct Node {
    enum Kind { textNode, output, branch, loop, assign, breakLoop, continueLoop } kind;
    std::string text;
    ExprPtr expr;                                  // output, assignment value, loop sequence
    std::vector<std::pair<ExprPtr, Body>> branches; // if / elif (condition null for else)
    std::vector<std::string> targets;              // loop variables, or the assigned name
    std::string attribute;                         // "set ns.attr"
    ExprPtr loopFilter;
    Body body, elseBody;
};

// Builds the statement tree from the chunk list. parseBody collects nodes until it reaches one of
// the closing keywords it was given. statement parses one block tag and the bodies that tag owns.
// Each tag's code is lexed on its own into a fresh ExprParser, and p_ steps one chunk past every
// tag it consumes.
class Parser {
public:
    explicit Parser(std::vector<Chunk> chunks) : c_(std::move(chunks)) {}

    Body parseAll()
    {
        // The top level has no closing keywords, so a stray endif, else or endfor reaches
        // statement and fails there as an unsupported construct.
        Body body = parseBody({});
        if (p_ < c_.size())
            fail("unexpected '" + c_[p_].body + "'");
        return body;
    }

private:
    // Returns the leading word of a tag's code, after any whitespace. Example: " endfor " gives
    // "endfor". Code that begins with a symbol gives an empty word.
    static std::string keyword(const std::string& code)
    {
        std::size_t i = 0;
        while (i < code.size() && isSpace(code[i]))
            ++i;
        std::size_t j = i;
        while (j < code.size() && (std::isalnum(static_cast<unsigned char>(code[j])) || code[j] == '_'))
            ++j;
        return code.substr(i, j - i);
    }

    // Parses until one of the end keywords (left unconsumed) or the end.
    Body parseBody(const std::vector<std::string>& ends)
    {
        Body body;
        while (p_ < c_.size()) {
            const Chunk& chunk = c_[p_];
            if (chunk.kind == Part::text) {
                auto n = std::make_shared<Node>();
                n->kind = Node::textNode;
                n->text = chunk.body;
                body.push_back(n);
                ++p_;
                continue;
            }
            if (chunk.kind == Part::expression) {
                ExprParser parser(lex(chunk.body));
                auto n = std::make_shared<Node>();
                n->kind = Node::output;
                n->expr = parser.parseExpression();
                if (!parser.atEnd())
                    fail("unexpected '" + parser.peek().text + "' in {{ " + chunk.body + " }}");
                body.push_back(n);
                ++p_;
                continue;
            }
            // Closing keywords are matched by the tag's first word only. The tag is left
            // unconsumed for the caller, which reads the rest of it.
            const std::string word = keyword(chunk.body);
            for (const std::string& end : ends)
                if (word == end)
                    return body;
            body.push_back(statement(word));
        }
        // Running out of chunks inside a block names the last awaited keyword, so an unclosed for
        // reports a missing endfor.
        if (!ends.empty())
            fail("missing {% " + ends.back() + " %}");
        return body;
    }

    std::shared_ptr<Node> statement(const std::string& word)
    {
        // Each block tag's parse counts one level, so blocks nested deeper than maxNesting fail.
        // ExprParser keeps a separate count for expressions.
        const NestingGuard guard(depth_);
        ExprParser parser(lex(c_[p_].body));
        // Skips the keyword already identified by keyword(). The tokens that remain are the
        // statement's own code.
        parser.next(); // the keyword
        auto n = std::make_shared<Node>();
        // Checks that the tag's code was fully used and steps past the tag. It must run before the
        // body is parsed, because the body starts at the next chunk.
        auto finish = [&] {
            if (!parser.atEnd())
                fail("unexpected '" + parser.peek().text + "' in {% " + c_[p_].body + " %}");
            ++p_;
        };
        if (word == "if") {
            n->kind = Node::branch;
            ExprPtr condition = parser.parseExpression();
            finish();
            // Each round parses one arm's body and then reads the tag that stopped it. endif ends
            // the chain, else parses a last body up to endif, and elif supplies the next arm's
            // condition.
            while (true) {
                Body b = parseBody({"elif", "else", "endif"});
                n->branches.emplace_back(condition, std::move(b));
                // p_ now points at the tag that ended the body, so that tag's code is lexed again
                // to find out which keyword it holds.
                ExprParser closer(lex(c_[p_].body));
                const std::string k = closer.next().text;
                if (k == "endif") {
                    if (!closer.atEnd())
                        fail("unexpected text after endif");
                    ++p_;
                    break;
                }
                if (k == "else") {
                    ++p_;
                    Body e = parseBody({"endif"});
                    n->branches.emplace_back(nullptr, std::move(e));
                    // Steps past the endif that closed the else body.
                    ++p_;
                    break;
                }
                condition = closer.parseExpression();
                if (!closer.atEnd())
                    fail("unexpected text after elif");
                ++p_;
            }
            return n;
        }
        if (word == "for") {
            n->kind = Node::loop;
            n->targets.push_back(parser.expectName());
            while (parser.isOp(",")) {
                parser.next();
                n->targets.push_back(parser.expectName());
            }
            if (!parser.isName("in"))
                fail("expected 'in' in a for loop");
            parser.next();
            // parseSequence stops before a trailing if, which then filters the items instead of
            // forming a conditional. Example: for m in messages if m.role != 'system'.
            n->expr = parser.parseSequence();
            if (parser.isName("if")) {
                parser.next();
                n->loopFilter = parser.parseExpression();
            }
            if (parser.isName("recursive"))
                fail("unsupported construct: recursive loops");
            finish();
            n->body = parseBody({"else", "endfor"});
            // The body stopped at else or endfor. An else adds a body that runs when the filtered
            // sequence is empty.
            if (keyword(c_[p_].body) == "else") {
                ++p_;
                n->elseBody = parseBody({"endfor"});
            }
            // Steps past the endfor.
            ++p_;
            return n;
        }
        if (word == "set") {
            n->kind = Node::assign;
            // The target is one name, or name.attribute to write into a namespace. A set without
            // '=' is the block form and fails.
            n->targets.push_back(parser.expectName());
            if (parser.isOp(".")) {
                parser.next();
                n->attribute = parser.expectName();
            }
            if (!parser.isOp("="))
                fail("unsupported construct: block assignments");
            parser.next();
            n->expr = parser.parseExpression();
            finish();
            return n;
        }
        if (word == "break" || word == "continue") {
            n->kind = word == "break" ? Node::breakLoop : Node::continueLoop;
            finish();
            return n;
        }
        fail("unsupported construct: {% " + word + " %}");
    }

    std::vector<Chunk> c_;
    std::size_t p_ = 0;
    int depth_ = 0;
};

// ---------------------------------------------------------------- values

bool truthy(const Value& v)
{
    // Python truthiness: undefined, none, false, zero, and empty strings, lists and mappings are
    // false, and everything else is true. Example: ' ' is true and 0.0 is false.
    if (isUndefined(v) || v.is_null())
        return false;
    if (v.is_boolean())
        return v.get<bool>();
    if (v.is_number_integer())
        return v.get<long long>() != 0;
    if (v.is_number())
        return v.get<double>() != 0;
    if (v.is_string())
        return !v.get_ref<const std::string&>().empty();
    if (v.is_array() || v.is_object())
        return !v.empty();
    return true;
}

std::string pythonFloat(double d)
{
    if (std::isinf(d))
        return d > 0 ? "inf" : "-inf";
    if (std::isnan(d))
        return "nan";
    char buffer[64];
    for (int precision = 1; precision <= 17; ++precision) {
        std::snprintf(buffer, sizeof buffer, "%.*g", precision, d);
        if (std::strtod(buffer, nullptr) == d)
            break;
    }
    std::string s = buffer;
    if (s.find_first_of(".en") == std::string::npos)
        s += ".0";
    return s;
}

std::string jsonString(const std::string& s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20) {
                char buffer[8];
                std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
                out += buffer;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

// Levels of a value, counted no further than just past maxValueDepth.
int valueDepth(const Value& v, int depth = 1)
{
    // A scalar is one level, [1] is two and [[1]] is three. The walk stops descending once it is
    // past maxValueDepth.
    if (depth > maxValueDepth || !v.is_structured())
        return depth;
    int deepest = depth;
    for (const Value& item : v) {
        deepest = std::max(deepest, valueDepth(item, depth + 1));
        if (deepest > maxValueDepth)
            break;
    }
    return deepest;
}

void checkDepth(int depth)
{
    if (depth > maxValueDepth)
        fail("a value nested deeper than " + std::to_string(maxValueDepth) + " levels");
}

// JSON as Python's json.dumps writes it with ensure_ascii off: ", " and ": " separators, or
// an indented layout. Appends, so that nested values take linear time.
void toJson(const Value& v, int indent, std::string& out, int depth = 0)
{
    // depth counts the levels above this value, so a value deeper than maxValueDepth fails before
    // the recursion goes any further.
    checkDepth(depth + 1);
    auto newline = [&](int level) {
        if (indent >= 0)
            out.append(1, '\n').append(std::size_t(indent) * std::size_t(level), ' ');
    };
    // An indent of -1 gives one line with ", " and ": ". An indent of 0 or more puts each item on
    // its own line, indented by indent spaces per level, with "," at the line ends. Example: {"a":
    // [1]} at indent 2 gives {\n  "a": [\n    1\n  ]\n}.
    const char* comma = indent >= 0 ? "," : ", ";
    // Undefined is written as null, the same as none.
    if (isUndefined(v) || v.is_null())
        out += "null";
    else if (v.is_boolean())
        out += v.get<bool>() ? "true" : "false";
    else if (v.is_number_unsigned())
        out += std::to_string(v.get<std::uint64_t>());
    else if (v.is_number_integer())
        out += std::to_string(v.get<long long>());
    else if (v.is_number())
        out += pythonFloat(v.get<double>());
    else if (v.is_string())
        out += jsonString(v.get_ref<const std::string&>());
    else if (v.empty())
        out += v.is_array() ? "[]" : "{}";
    else {
        out += v.is_array() ? '[' : '{';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first)
                out += comma;
            first = false;
            newline(depth + 1);
            if (v.is_object())
                out += jsonString(it.key()) + ": ";
            toJson(it.value(), indent, out, depth + 1);
        }
        newline(depth);
        out += v.is_array() ? ']' : '}';
    }
}

// Declared ahead because toText uses it. The string-returning overload below starts at depth 0.
void repr(const Value& v, std::string& out, int depth = 0);

std::string repr(const Value& v)
{
    std::string out;
    repr(v, out);
    return out;
}

// Gives what {{ }} and ~ print: strings raw, undefined as nothing, and everything else in repr
// form. So true prints True, none prints None, and [1, 'a'] prints [1, 'a'].
std::string toText(const Value& v)
{
    if (isUndefined(v))
        return "";
    if (v.is_string())
        return v.get<std::string>();
    return repr(v);
}

// Writes None, True and False for the constants. Strings are quoted, lists and mappings use ", "
// and ": ", and mapping keys print as quoted strings.
void repr(const Value& v, std::string& out, int depth)
{
    checkDepth(depth + 1);
    // Undefined adds nothing to the output.
    if (isUndefined(v))
        return;
    if (v.is_null())
        out += "None";
    else if (v.is_boolean())
        out += v.get<bool>() ? "True" : "False";
    else if (v.is_number_unsigned())
        out += std::to_string(v.get<std::uint64_t>());
    else if (v.is_number_integer())
        out += std::to_string(v.get<long long>());
    else if (v.is_number())
        out += pythonFloat(v.get<double>());
    else if (v.is_string()) {
        const std::string& s = v.get_ref<const std::string&>();
        // Uses single quotes unless the text contains a ' and no ". Example: it's prints as
        // "it's". The quote that is used is escaped inside the text, as are backslashes and line
        // breaks.
        const char quote = s.find('\'') != std::string::npos && s.find('"') == std::string::npos ? '"' : '\'';
        out += quote;
        for (char c : s) {
            if (c == '\\')
                out += "\\\\";
            else if (c == '\n')
                out += "\\n";
            else if (c == '\t')
                out += "\\t";
            else if (c == '\r')
                out += "\\r";
            else if (c == quote)
                out += std::string("\\") + c;
            else
                out += c;
        }
        out += quote;
    } else if (v.is_array()) {
        out += '[';
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i)
                out += ", ";
            repr(v[i], out, depth + 1);
        }
        out += ']';
    } else {
        out += '{';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first)
                out += ", ";
            first = false;
            repr(Value(it.key()), out, depth + 1);
            out += ": ";
            repr(it.value(), out, depth + 1);
        }
        out += '}';
    }
}

bool equal(const Value& a, const Value& b)
{
    if (a.is_number() && b.is_number())
        return a.get<double>() == b.get<double>();
    if (a.is_boolean() && b.is_number())
        return double(a.get<bool>()) == b.get<double>();
    if (a.is_number() && b.is_boolean())
        return a.get<double>() == double(b.get<bool>());
    if (isUndefined(a) || isUndefined(b))
        return isUndefined(a) && isUndefined(b);
    return a == b;
}

// Integers pass through and booleans give 0 or 1. Floats truncate toward zero, so 2.9 gives 2 and
// -2.9 gives -2. Unsigned values above 2^63-1 fail, and so does anything else.
long long toInt(const Value& v)
{
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<long long>::max()))
        fail("the number " + v.dump() + " is out of range");
    if (v.is_number_integer())
        return v.get<long long>();
    if (v.is_number()) {
        // 2^63 is exact as a double; every double inside (-2^63, 2^63) converts without overflow.
        const double d = v.get<double>();
        constexpr double limit = 9223372036854775808.0;
        // Writing the test in negated form also rejects NaN, because both comparisons are false
        // for it. Infinities fail here too.
        if (!(d > -limit && d < limit))
            fail("the number " + pythonFloat(d) + " is out of range for an integer");
        return static_cast<long long>(d);
    }
    if (v.is_boolean())
        return v.get<bool>();
    fail("expected a number but got " + repr(v));
}

// Length, indexing, slicing, reversing and iteration of strings work on the code points from
// utf8::codePoints rather than on bytes.
std::vector<std::uint32_t> chars(const Value& v) { return utf8::codePoints(v.get<std::string>()); }

// With a set, strips every code point that appears in the set from the chosen ends: 'xxhix'
// stripped of 'x' gives 'hi'. Without a set, strips by a fixed list that includes the ASCII blanks
// and controls listed, the no-break space and the Unicode space separators.
std::string stripChars(const std::string& s, const std::optional<std::string>& set, bool left, bool right)
{
    auto cps = utf8::codePoints(s);
    std::vector<std::uint32_t> strip;
    if (set)
        strip = utf8::codePoints(*set);
    auto drop = [&](std::uint32_t c) {
        if (set)
            return std::find(strip.begin(), strip.end(), c) != strip.end();
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == 0x85 || c == 0xA0 ||
               c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
               c == 0x205F || c == 0x3000 || (c >= 0x1C && c <= 0x1F);
    };
    // The left end moves first, and the right end cannot pass it, so a string stripped entirely
    // gives ''.
    std::size_t a = 0, b = cps.size();
    if (left)
        while (a < b && drop(cps[a]))
            ++a;
    if (right)
        while (b > a && drop(cps[b - 1]))
            --b;
    return utf8::fromCodePoints({cps.begin() + static_cast<std::ptrdiff_t>(a), cps.begin() + static_cast<std::ptrdiff_t>(b)});
}

// Python's slice rules over a length.
std::vector<long long> sliceIndices(long long length, const Value& startV, const Value& stopV, const Value& stepV)
{
    // A missing or none step means 1.
    const long long step = isUndefined(stepV) || stepV.is_null() ? 1 : toInt(stepV);
    if (step == 0)
        fail("slice step cannot be zero");
    // Negative indices count from the end. They are then clamped to [0, length] for a forward
    // step, or to [-1, length-1] for a backward one, where -1 stands for the position before the
    // first item. Example for length 5: -2 becomes 3, and 10 with step -1 becomes 4.
    auto clampIndex = [&](const Value& v, long long fallback) {
        if (isUndefined(v) || v.is_null())
            return fallback;
        long long i = toInt(v);
        if (i < 0)
            i += length;
        if (step > 0)
            return std::clamp(i, 0LL, length);
        return std::clamp(i, -1LL, length - 1);
    };
    // The defaults depend on the direction. For [::-1] on length 5, start is 4 and stop is -1
    // exclusive, giving 4, 3, 2, 1, 0.
    const long long start = clampIndex(startV, step > 0 ? 0 : length - 1);
    const long long stop = clampIndex(stopV, step > 0 ? length : -1);
    // A step past the end of the 64-bit range would already be past stop, so an overflowing
    // step ends the slice as Python's unbounded integers would.
    std::vector<long long> out;
    for (long long i = start; step > 0 ? i < stop : i > stop;) {
        out.push_back(i);
        if (__builtin_add_overflow(i, step, &i))
            break;
    }
    return out;
}

// ---------------------------------------------------------------- evaluation

enum class Flow { normal, breakLoop, continueLoop };

// Walks the statement tree for one render. scopes_ is a stack of JSON objects: the context sits at
// the bottom, one object is pushed per loop iteration, and names are looked up from the top down.
// The step, iteration and byte counters last for the whole render, so the limits apply to the
// template as a whole.
class Renderer {
public:
    // The context is copied into the bottom scope. A context that is not a JSON object gives an
    // empty scope instead, so every name is undefined.
    explicit Renderer(const Value& context) { scopes_.push_back(context.is_object() ? context : Value::object()); }

    // A break or continue that escapes every loop comes back as a non-normal Flow and fails here.
    void run(const Body& body, std::string& out)
    {
        if (exec(body, out) != Flow::normal)
            fail("break or continue outside a loop");
    }

private:
    // Runs the nodes in order, appending to out. A break or continue returns its Flow at once,
    // which skips the rest of the body, and the enclosing loop or run decides what it means.
    Flow exec(const Body& body, std::string& out)
    {
        for (const auto& node : body) {
            switch (node->kind) {
            case Node::textNode:
                // Literal text is charged too, so a small body repeated many times still counts
                // against the byte budget.
                charge(node->text.size());
                out += node->text;
                break;
            case Node::output: {
                const std::string text = toText(eval(*node->expr));
                charge(text.size());
                out += text;
                break;
            }
            case Node::branch:
                // The first arm whose condition is truthy runs, and an else arm's null condition
                // always runs. A Flow from inside the arm passes up to the loop.
                for (const auto& [condition, branch] : node->branches)
                    if (!condition || truthy(eval(*condition))) {
                        const Flow flow = exec(branch, out);
                        if (flow != Flow::normal)
                            return flow;
                        break;
                    }
                break;
            case Node::loop: {
                const Flow flow = loop(*node, out);
                if (flow != Flow::normal)
                    return flow;
                break;
            }
            case Node::assign: {
                Value value = eval(*node->expr);
                if (node->attribute.empty()) {
                    // A plain set writes into the innermost scope. Inside a loop that is the
                    // iteration's scope, which is popped at the end of the iteration, so the value
                    // does not outlive it. Values that must survive go into a namespace attribute,
                    // which is written where the namespace object was found.
                    scopes_.back()[node->targets[0]] = std::move(value);
                } else {
                    Value* target = lookup(node->targets[0]);
                    // The target must be a mapping that holds the __namespace__ key added by
                    // namespace(). Any other value fails.
                    if (!target || !target->is_object() || !target->contains("__namespace__"))
                        fail("cannot set an attribute of " + node->targets[0]);
                    (*target)[node->attribute] = std::move(value);
                }
                break;
            }
            case Node::breakLoop:
                return Flow::breakLoop;
            case Node::continueLoop:
                return Flow::continueLoop;
            }
        }
        return Flow::normal;
    }

    // Gathers the items first, filters them, and then runs the body once per kept item in a fresh
    // scope holding the loop variables and loop. Because filtering comes first, the filter also
    // decides loop.length and loop.last.
    Flow loop(const Node& node, std::string& out)
    {
        Value sequence = eval(*node.expr);
        std::vector<Value> items;
        // Lists give their items and mappings their keys in insertion order. Strings give
        // one-code-point strings. Undefined and none iterate as empty.
        if (sequence.is_array())
            items.assign(sequence.begin(), sequence.end());
        else if (sequence.is_object())
            for (auto it = sequence.begin(); it != sequence.end(); ++it)
                items.emplace_back(it.key());
        else if (sequence.is_string())
            for (std::uint32_t c : chars(sequence))
                items.emplace_back(utf8::encode(c));
        else if (!isUndefined(sequence) && !sequence.is_null())
            fail(repr(sequence) + " is not iterable");
        // A single target takes the whole item. Several targets unpack a list of exactly that many
        // items, as in for key, value in d.items().
        auto bind = [&](Value& scope, const Value& item) {
            if (node.targets.size() == 1) {
                scope[node.targets[0]] = item;
                return;
            }
            if (!item.is_array() || item.size() != node.targets.size())
                fail("cannot unpack " + repr(item));
            for (std::size_t k = 0; k < node.targets.size(); ++k)
                scope[node.targets[k]] = item[k];
        };
        // The filter sees each item in a temporary scope without loop. Its evaluations do not
        // count as loop iterations, but they do count as steps.
        if (node.loopFilter) {
            std::vector<Value> kept;
            for (const Value& item : items) {
                scopes_.push_back(Value::object());
                bind(scopes_.back(), item);
                if (truthy(eval(*node.loopFilter)))
                    kept.push_back(item);
                scopes_.pop_back();
            }
            items = std::move(kept);
        }
        // Only an empty result, after filtering, runs the else body. Its Flow is passed up
        // unchanged.
        if (items.empty())
            return exec(node.elseBody, out);
        const long long n = static_cast<long long>(items.size());
        for (long long i = 0; i < n; ++i) {
            // iterations_ is shared by all loops of the render. Nested loops of 400 and 300 items
            // add 400 + 120,000 iterations and fail.
            if (++iterations_ > maxLoopIterations)
                fail("the template's loops run more than " + std::to_string(maxLoopIterations) + " times");
            Value scope = Value::object();
            bind(scope, items[std::size_t(i)]);
            // For n = 3 and i = 0: index0 0, index 1, revindex 3, revindex0 2, first true, last
            // false, length 3. previtem and nextitem are undefined at the ends.
            Value loopInfo = {{"index0", i}, {"index", i + 1}, {"revindex", n - i}, {"revindex0", n - i - 1},
                              {"first", i == 0}, {"last", i == n - 1}, {"length", n}};
            loopInfo["previtem"] = i > 0 ? items[std::size_t(i - 1)] : undefined();
            loopInfo["nextitem"] = i + 1 < n ? items[std::size_t(i + 1)] : undefined();
            scope["loop"] = std::move(loopInfo);
            scopes_.push_back(std::move(scope));
            // continue needs no handling, because it only ends this pass through the body and the
            // next item follows. break stops the remaining items.
            const Flow flow = exec(node.body, out);
            scopes_.pop_back();
            if (flow == Flow::breakLoop)
                break;
        }
        return Flow::normal;
    }

    // Searches from the innermost scope outward, so loop variables hide context names of the same
    // name. The pointer points into scopes_ and is used at once, before any scope is pushed or
    // popped.
    Value* lookup(const std::string& name)
    {
        for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it)
            if (auto found = it->find(name); found != it->end())
                return &*found;
        return nullptr;
    }

    // Reads a key from a mapping. A missing key, or any value that is not a mapping, gives
    // undefined rather than failing, so message.tool_calls on a message without that key is simply
    // undefined.
    Value attribute(const Value& object, const std::string& name)
    {
        if (object.is_object()) {
            if (auto it = object.find(name); it != object.end())
                return *it;
        }
        return undefined();
    }

    // One expression evaluated; past maxSteps the template is taken to run away.
    void step()
    {
        // Called at the start of every eval, so each expression node costs one step each time it
        // is evaluated.
        if (++steps_ > maxSteps)
            fail("the template runs for more than " + std::to_string(maxSteps) + " steps");
    }

    // Bytes about to be built; past maxBytesBuilt the template is taken to run away.
    void charge(std::size_t bytes)
    {
        // Each charge is capped at one byte past the limit before it is added. The running total
        // therefore cannot overflow, and an oversized request still fails.
        bytesBuilt_ += static_cast<long long>(std::min<std::size_t>(bytes, std::size_t(maxBytesBuilt) + 1));
        if (bytesBuilt_ > maxBytesBuilt)
            fail("the template builds more than " + std::to_string(maxBytesBuilt >> 20) + " MB");
    }

    // Rough bytes of a value just built (its text plus a little per element).
    static std::size_t weight(const Value& v)
    {
        // Example: ["ab", 1] weighs 16 + (2 + 16) + 16 = 50. Mapping keys add their length.
        if (v.is_string())
            return v.get_ref<const std::string&>().size() + 16;
        if (!v.is_structured())
            return 16;
        std::size_t total = 16;
        for (auto it = v.begin(); it != v.end(); ++it)
            total += weight(it.value()) + (v.is_object() ? it.key().size() : 0);
        return total;
    }

    // A new text or container: counted against the budget, containers also for their depth.
    Value built(Value v)
    {
        // Depth is measured on the finished container, so a list that nests earlier values is
        // checked as a whole.
        if (v.is_structured())
            checkDepth(valueDepth(v));
        charge(weight(v));
        return v;
    }

    // Evaluates one node, recursing into its children. Names, attributes and items that do not
    // exist give undefined, while type errors in operators, calls and filters fail.
    Value eval(const Expr& e)
    {
        step();
        switch (e.kind) {
        case Expr::literal:
            return e.value;
        case Expr::name: {
            // Returns a copy of the variable's value, so changing the result never reaches the
            // scope.
            if (Value* v = lookup(e.text))
                return *v;
            return undefined();
        }
        case Expr::list: {
            Value list = Value::array();
            for (const auto& item : e.args)
                list.push_back(eval(*item));
            return built(std::move(list));
        }
        case Expr::dict: {
            Value dict = Value::object();
            // Keys become text through toText, so {1: 'a'} has the key "1". When a key repeats,
            // the later value replaces the earlier one.
            for (std::size_t i = 0; i + 1 < e.args.size(); i += 2)
                dict[toText(eval(*e.args[i]))] = eval(*e.args[i + 1]);
            return built(std::move(dict));
        }
        case Expr::attr:
            return attribute(eval(*e.args[0]), e.text);
        case Expr::item: {
            Value object = eval(*e.args[0]);
            Value key = eval(*e.args[1]);
            // Lists and strings take numeric indexes, with floats truncated by toInt. Negative
            // indexes count from the end, so [a, b, c][-1] is c. Indexes out of range give
            // undefined.
            if (object.is_array() && key.is_number()) {
                long long i = toInt(key);
                if (i < 0)
                    i += static_cast<long long>(object.size());
                if (i < 0 || i >= static_cast<long long>(object.size()))
                    return undefined();
                return object[std::size_t(i)];
            }
            // Strings are indexed by code point, and the result is a one-character string.
            if (object.is_string() && key.is_number()) {
                auto cps = chars(object);
                long long i = toInt(key);
                if (i < 0)
                    i += static_cast<long long>(cps.size());
                if (i < 0 || i >= static_cast<long long>(cps.size()))
                    return undefined();
                return utf8::encode(cps[std::size_t(i)]);
            }
            // Mappings accept only string keys, and every other combination gives undefined.
            if (object.is_object() && key.is_string())
                return attribute(object, key.get<std::string>());
            return undefined();
        }
        case Expr::slice: {
            Value object = eval(*e.args[0]);
            // Absent slice parts evaluate to undefined, which sliceIndices treats like none.
            auto part = [&](int k) { return e.args[std::size_t(k)] ? eval(*e.args[std::size_t(k)]) : undefined(); };
            const Value a = part(1), b = part(2), c = part(3);
            if (object.is_array()) {
                Value out = Value::array();
                for (long long i : sliceIndices(static_cast<long long>(object.size()), a, b, c))
                    out.push_back(object[std::size_t(i)]);
                return built(std::move(out));
            }
            if (object.is_string()) {
                auto cps = chars(object);
                std::vector<std::uint32_t> out;
                for (long long i : sliceIndices(static_cast<long long>(cps.size()), a, b, c))
                    out.push_back(cps[std::size_t(i)]);
                return utf8::fromCodePoints(out);
            }
            fail("cannot slice " + repr(object));
        }
        case Expr::call:
            return call(e);
        case Expr::filter:
            return filter(e);
        case Expr::test: {
            const bool result = test(e);
            // A negated test (is not) flips the result.
            return e.negated ? !result : result;
        }
        case Expr::unary: {
            Value v = eval(*e.args[0]);
            if (e.text == "not")
                return !truthy(v);
            if (e.text == "-") {
                if (v.is_number_integer()) {
                    // Negating the smallest 64-bit integer would overflow, so that case fails
                    // instead of wrapping.
                    long long negated = 0;
                    if (__builtin_sub_overflow(0LL, toInt(v), &negated))
                        fail("integer overflow in -" + repr(v));
                    return negated;
                }
                if (v.is_number())
                    return -v.get<double>();
                fail("cannot negate " + repr(v));
            }
            return v;
        }
        case Expr::binary:
            return binary(e);
        case Expr::conditional:
            // The condition is evaluated first, and then only the chosen branch.
            if (truthy(eval(*e.args[0])))
                return eval(*e.args[1]);
            return e.args.size() > 2 ? eval(*e.args[2]) : undefined();
        }
        return undefined();
    }

    // and and or short-circuit and return an operand, not a boolean. none or 'x' gives 'x', and 0
    // and f() gives 0 without calling f. Every other operator evaluates both sides, left first.
    Value binary(const Expr& e)
    {
        const std::string& op = e.text;
        if (op == "and") {
            Value a = eval(*e.args[0]);
            return truthy(a) ? eval(*e.args[1]) : a;
        }
        if (op == "or") {
            Value a = eval(*e.args[0]);
            return truthy(a) ? a : eval(*e.args[1]);
        }
        Value a = eval(*e.args[0]);
        Value b = eval(*e.args[1]);
        if (op == "==")
            return equal(a, b);
        if (op == "!=")
            return !equal(a, b);
        // Joins the text forms of both sides, so 'n=' ~ 3 gives 'n=3', and an undefined side adds
        // nothing.
        if (op == "~")
            return built(toText(a) + toText(b));
        // Finds substrings of strings, items of lists by equal (so 1 in [1.0] is true), and keys
        // of mappings. An undefined or none right side contains nothing, so not in gives true.
        if (op == "in" || op == "not in") {
            bool found = false;
            if (b.is_string() && a.is_string())
                found = b.get<std::string>().find(a.get<std::string>()) != std::string::npos;
            else if (b.is_array())
                for (const Value& item : b)
                    found = found || equal(item, a);
            else if (b.is_object() && a.is_string())
                found = b.contains(a.get<std::string>());
            else if (!isUndefined(b) && !b.is_null())
                fail("'in' needs a string, list or mapping");
            return op == "in" ? found : !found;
        }
        // Joins two strings or two lists. Any other mix falls through to the number rules below,
        // where 'a' + 1 fails.
        if (op == "+") {
            if (a.is_string() && b.is_string())
                return built(a.get<std::string>() + b.get<std::string>());
            if (a.is_array() && b.is_array()) {
                charge(weight(a) + weight(b));
                Value out = a;
                for (const Value& item : b)
                    out.push_back(item);
                return out;
            }
        }
        // Strings compare bytewise, and numbers and booleans by value as doubles. Any other pair
        // fails.
        if (op == "<" || op == ">" || op == "<=" || op == ">=") {
            int cmp = 0;
            if (a.is_string() && b.is_string())
                cmp = a.get<std::string>().compare(b.get<std::string>());
            else if ((a.is_number() || a.is_boolean()) && (b.is_number() || b.is_boolean())) {
                const double x = a.is_boolean() ? a.get<bool>() : a.get<double>();
                const double y = b.is_boolean() ? b.get<bool>() : b.get<double>();
                cmp = x < y ? -1 : x > y ? 1 : 0;
            } else
                fail("cannot compare " + repr(a) + " and " + repr(b));
            return op == "<" ? cmp < 0 : op == ">" ? cmp > 0 : op == "<=" ? cmp <= 0 : cmp >= 0;
        }
        // String repetition, where a count of zero or less gives ''. Example: 'ab' * 3 gives
        // 'ababab' and charges 6 bytes. The charge comes before the loop, so an oversized count
        // fails before anything is built.
        if (op == "*" && a.is_string() && b.is_number_integer()) {
            const std::string& text = a.get_ref<const std::string&>();
            const long long times = std::max(toInt(b), 0LL);
            if (!text.empty())
                charge(times > maxBytesBuilt ? std::size_t(maxBytesBuilt) + 1 : std::size_t(times) * text.size());
            std::string out;
            out.reserve(text.empty() ? 0 : std::size_t(times) * text.size());
            for (long long i = 0; i < times && !text.empty(); ++i)
                out += text;
            return out;
        }
        // From here on both sides are numbers or booleans, and booleans count as 0 and 1.
        if (!(a.is_number() || a.is_boolean()) || !(b.is_number() || b.is_boolean()))
            fail("unsupported operands for " + op + ": " + repr(a) + ", " + repr(b));
        const bool integers = (a.is_number_integer() || a.is_boolean()) && (b.is_number_integer() || b.is_boolean());
        // Integer path for + - * // %. Division with / always gives a float, so 7 / 2 is 3.5. **
        // goes to integerPower below when the exponent is not negative.
        if (integers && op != "/" && op != "**") {
            const long long x = toInt(a), y = toInt(b);
            // The C++ division and remainder below must not see a zero divisor, so // and % by
            // zero fail first.
            if ((op == "//" || op == "%") && y == 0)
                fail("division by zero");
            long long result = 0;
            const bool overflow = op == "+"   ? __builtin_add_overflow(x, y, &result)
                                  : op == "-" ? __builtin_sub_overflow(x, y, &result)
                                  : op == "*" ? __builtin_mul_overflow(x, y, &result)
                                              : op == "//" && x == std::numeric_limits<long long>::min() && y == -1;
            if (overflow)
                fail("integer overflow in " + repr(a) + " " + op + " " + repr(b));
            if (op == "+" || op == "-" || op == "*")
                return result;
            // Python rounds the quotient down and gives the remainder the divisor's sign.
            if (y == -1) // x % -1 is 0, and x / -1 only overflows for the case refused above
                return op == "//" ? -x : 0LL;
            // C++ truncates toward zero, so the result is corrected when the remainder's sign
            // differs from the divisor's. Examples: -7 // 2 gives -3 - 1 = -4, -7 % 2 gives -1 + 2
            // = 1, and 7 % -2 gives 1 - 2 = -1.
            const long long quotient = x / y, remainder = x % y;
            const bool signsDiffer = remainder != 0 && ((remainder < 0) != (y < 0));
            if (op == "//") return quotient - (signsDiffer ? 1 : 0);
            if (op == "%") return signsDiffer ? remainder + y : remainder;
        }
        // A negative exponent leaves the integer path, so 2 ** -1 is 0.5.
        if (integers && op == "**" && toInt(b) >= 0)
            return integerPower(toInt(a), toInt(b));
        // The float path, also taken when either side is a float. Example: 7.0 // 2 gives 3.0.
        const double x = a.is_boolean() ? a.get<bool>() : a.get<double>();
        const double y = b.is_boolean() ? b.get<bool>() : b.get<double>();
        if (op == "+") return x + y;
        if (op == "-") return x - y;
        if (op == "*") return x * y;
        if (op == "**") return std::pow(x, y);
        // The zero check guards only /, // and %, which follow. + - * and ** have already
        // returned.
        if (y == 0)
            fail("division by zero");
        if (op == "/") return x / y;
        if (op == "//") return std::floor(x / y);
        // Floored modulo on floats: -7.5 % 2 is -7.5 - (-4 * 2) = 0.5.
        if (op == "%") return x - std::floor(x / y) * y;
        fail("unsupported operator " + op);
    }

    // base ** exponent by squaring, failing on overflow as Python would not but a 64-bit
    // integer must.
    static long long integerPower(long long base, long long exponent)
    {
        // Example 3 ** 5: the exponent bits 101 multiply result by 3 and then by 81, giving 243.
        long long result = 1;
        while (exponent > 0) {
            if ((exponent & 1) && __builtin_mul_overflow(result, base, &result))
                fail("integer overflow in **");
            exponent >>= 1;
            // The base is squared only while bits remain. For 2 ** 32 the loop ends with base at
            // 2^32, so it never computes the unused square 2^64 that would overflow.
            if (exponent > 0 && __builtin_mul_overflow(base, base, &base))
                fail("integer overflow in **");
        }
        return result;
    }

    // Evaluates the positional arguments in order, starting at index from. Callers skip args[0],
    // which holds the subject or the callee.
    std::vector<Value> positional(const Expr& e, std::size_t from)
    {
        std::vector<Value> out;
        for (std::size_t i = from; i < e.args.size(); ++i)
            out.push_back(eval(*e.args[i]));
        return out;
    }

    // A keyword argument takes precedence over the positional slot and is evaluated only when
    // asked for. tojson(indent=2) and tojson(2) both give 2, and with neither the result is
    // undefined.
    Value keyword(const Expr& e, const std::string& name, std::vector<Value>& args, std::size_t position)
    {
        for (const auto& [key, value] : e.kwargs)
            if (key == name)
                return eval(*value);
        return position < args.size() ? args[position] : undefined();
    }

    // A call is resolved by its shape. A bare name picks a built-in function, a method name on a
    // string or mapping picks a built-in method, and anything else fails. Positional arguments are
    // evaluated before the callee is examined.
    Value call(const Expr& e)
    {
        const Expr& callee = *e.args[0];
        std::vector<Value> args = positional(e, 1);
        if (callee.kind == Expr::name) {
            if (callee.text == "raise_exception")
                throw ChatTemplateError("chat template raised: " + (args.empty() ? std::string() : toText(args[0])));
            if (callee.text == "namespace") {
                Value ns = Value::object();
                // set ns.attr checks for this marker key, and the items() method below leaves it
                // out.
                ns["__namespace__"] = true;
                for (const auto& [key, value] : e.kwargs)
                    ns[key] = eval(*value);
                return built(std::move(ns));
            }
            if (callee.text == "range") {
                // Accepts range(stop), range(start, stop) or range(start, stop, step), all
                // converted with toInt. Called without arguments it gives an empty list.
                long long start = 0, stop = 0, step = 1;
                if (args.size() == 1)
                    stop = toInt(args[0]);
                else if (args.size() >= 2) {
                    start = toInt(args[0]);
                    stop = toInt(args[1]);
                    if (args.size() > 2)
                        step = toInt(args[2]);
                }
                if (step == 0)
                    fail("range step cannot be zero");
                // The length in 128 bits, so that no bound or step overflows on the way.
                const __int128 span = step > 0 ? __int128(stop) - start : __int128(start) - stop;
                const __int128 by = step > 0 ? __int128(step) : -__int128(step);
                // The length is the span divided by the step, rounded up. range(0, 10, 3) has span
                // 10 and length (10 + 2) / 3 = 4, giving 0, 3, 6, 9. range(5, 0, -2) has span 5
                // and length 3, giving 5, 3, 1.
                const __int128 length = span <= 0 ? 0 : (span + by - 1) / by;
                // At 16 bytes a number, the budget allows at most 16,777,216 numbers. The count in
                // the message is capped so that it fits a long long.
                if (length > maxBytesBuilt / 16)
                    fail("a range of " + std::to_string(static_cast<long long>(std::min<__int128>(length, maxBytesBuilt))) +
                         " or more numbers is too long");
                charge(std::size_t(length) * 16);
                Value out = Value::array();
                for (__int128 k = 0; k < length; ++k)
                    out.push_back(static_cast<long long>(start + k * step));
                return out;
            }
            if (callee.text == "dict") {
                // Only keyword arguments become entries. Positional ones are evaluated but left
                // out.
                Value out = Value::object();
                for (const auto& [key, value] : e.kwargs)
                    out[key] = eval(*value);
                return built(std::move(out));
            }
            fail("unknown function " + callee.text);
        }
        if (callee.kind == Expr::attr) {
            Value object = eval(*callee.args[0]);
            const std::string& name = callee.text;
            // String methods work on bytes, except that strip counts code points and find reports
            // its position in code points.
            if (object.is_string()) {
                const std::string s = object.get<std::string>();
                // Only string arguments count as given, so strip(none) and split(none, 1) use the
                // whitespace defaults.
                auto optionalText = [&](std::size_t i) -> std::optional<std::string> {
                    if (i < args.size() && args[i].is_string())
                        return args[i].get<std::string>();
                    return std::nullopt;
                };
                if (name == "startswith" || name == "endswith") {
                    auto check = [&](const std::string& p) {
                        return p.size() <= s.size() &&
                               (name == "startswith" ? s.compare(0, p.size(), p) == 0
                                                     : s.compare(s.size() - p.size(), p.size(), p) == 0);
                    };
                    if (args.empty())
                        fail(name + " needs an argument");
                    // A list of candidates matches if any one does, as in startswith(('a', 'b')),
                    // since a tuple is a list here.
                    if (args[0].is_array()) {
                        for (const Value& p : args[0])
                            if (check(toText(p)))
                                return true;
                        return false;
                    }
                    return check(toText(args[0]));
                }
                if (name == "strip") return stripChars(s, optionalText(0), true, true);
                if (name == "lstrip") return stripChars(s, optionalText(0), true, false);
                if (name == "rstrip") return stripChars(s, optionalText(0), false, true);
                if (name == "lower" || name == "upper") {
                    // Changes case byte by byte through std::tolower and std::toupper.
                    std::string out = s;
                    for (char& c : out)
                        c = static_cast<char>(name == "lower" ? std::tolower(static_cast<unsigned char>(c))
                                                              : std::toupper(static_cast<unsigned char>(c)));
                    return out;
                }
                if (name == "split") {
                    Value out = Value::array();
                    auto sep = optionalText(0);
                    // maxsplit counts the remaining splits, and -1 means unlimited. Each split
                    // decrements it, so at 0 the rest of the string is taken whole.
                    long long maxSplit = args.size() > 1 ? toInt(args[1]) : -1;
                    // Without a separator, runs of whitespace separate words and no empty items
                    // appear: '  a b  c '.split() gives ['a', 'b', 'c']. Once maxsplit reaches 0,
                    // the rest goes in as one item with its trailing whitespace removed.
                    if (!sep) {
                        std::size_t i = 0;
                        while (true) {
                            while (i < s.size() && isSpace(s[i]))
                                ++i;
                            if (i >= s.size())
                                break;
                            if (maxSplit == 0) {
                                out.push_back(rstripAll(s.substr(i)));
                                break;
                            }
                            std::size_t j = i;
                            while (j < s.size() && !isSpace(s[j]))
                                ++j;
                            out.push_back(s.substr(i, j - i));
                            --maxSplit;
                            i = j;
                        }
                        return out;
                    }
                    if (sep->empty())
                        fail("empty separator");
                    // With a separator, empty items are kept. 'a,b,,c'.split(',') gives ['a', 'b',
                    // '', 'c'], and split(',', 1) gives ['a', 'b,,c'].
                    std::size_t start = 0;
                    while (true) {
                        const std::size_t at = maxSplit == 0 ? std::string::npos : s.find(*sep, start);
                        if (at == std::string::npos) {
                            out.push_back(s.substr(start));
                            break;
                        }
                        out.push_back(s.substr(start, at - start));
                        start = at + sep->size();
                        --maxSplit;
                    }
                    return out;
                }
                // Needs both arguments, and with fewer the call falls through to unsupported
                // method. The search runs over the original text, so inserted text is never
                // searched: 'aaa'.replace('a', 'aa') gives 'aaaaaa'.
                if (name == "replace" && args.size() >= 2) {
                    const std::string from = toText(args[0]), to = toText(args[1]);
                    if (from.empty())
                        fail("empty replace pattern");
                    std::string out;
                    std::size_t start = 0, at;
                    while ((at = s.find(from, start)) != std::string::npos) {
                        charge(at - start + to.size());
                        out += s.substr(start, at - start) + to;
                        start = at + from.size();
                    }
                    return out + s.substr(start);
                }
                if (name == "find" && !args.empty()) {
                    const std::size_t at = s.find(toText(args[0]));
                    // Converts the byte offset of the first match by counting the code points
                    // before it. Gives -1 when there is no match.
                    return at == std::string::npos ? -1LL : static_cast<long long>(utf8::codePoints(s.substr(0, at)).size());
                }
            }
            if (object.is_object()) {
                // Gives [key, value] pairs and skips the namespace marker, which suits for k, v in
                // d.items().
                if (name == "items") {
                    Value out = Value::array();
                    for (auto it = object.begin(); it != object.end(); ++it)
                        if (it.key() != "__namespace__")
                            out.push_back(Value::array({it.key(), it.value()}));
                    return out;
                }
                if (name == "keys" || name == "values") {
                    Value out = Value::array();
                    for (auto it = object.begin(); it != object.end(); ++it)
                        out.push_back(name == "keys" ? Value(it.key()) : it.value());
                    return out;
                }
                // Returns the value, or else the second argument, or else none. A present key that
                // holds none returns none as well.
                if (name == "get") {
                    if (args.empty())
                        fail("get needs a key");
                    Value v = attribute(object, toText(args[0]));
                    return isUndefined(v) ? (args.size() > 1 ? args[1] : Value(nullptr)) : v;
                }
            }
            fail("unsupported method " + name);
        }
        fail("unsupported call");
    }

    // Evaluates the subject and then the positional arguments, and dispatches on the filter's
    // name. Several filters accept only some value types and fail for the rest.
    Value filter(const Expr& e)
    {
        Value v = eval(*e.args[0]);
        std::vector<Value> args = positional(e, 1);
        const std::string& name = e.text;
        if (name == "length" || name == "count") {
            // Strings count code points, lists count items and mappings count keys. Other values
            // fail.
            if (v.is_string())
                return static_cast<long long>(chars(v).size());
            if (v.is_array() || v.is_object())
                return static_cast<long long>(v.size());
            fail("length of " + repr(v));
        }
        if (name == "tojson") {
            Value indent = keyword(e, "indent", args, 0);
            // A non-number or negative indent gives the one-line form, and indent=0 gives line
            // breaks without spaces. Widths above maxJsonIndent fail before any output is built.
            long long width = indent.is_number() ? toInt(indent) : -1;
            if (width > maxJsonIndent)
                fail("a tojson indent of " + std::to_string(width) + " is too large");
            std::string out;
            toJson(v, width < 0 ? -1 : int(width), out);
            return built(std::move(out));
        }
        if (name == "trim")
            return stripChars(toText(v), args.empty() ? std::nullopt : std::optional<std::string>(toText(args[0])), true, true);
        if (name == "string")
            return toText(v);
        // safe returns the value unchanged. list is accepted only for lists, which it returns as
        // they are.
        if (name == "safe" || (name == "list" && v.is_array()))
            return v;
        if (name == "lower" || name == "upper") {
            std::string out = toText(v);
            for (char& c : out)
                c = static_cast<char>(name == "lower" ? std::tolower(static_cast<unsigned char>(c))
                                                      : std::toupper(static_cast<unsigned char>(c)));
            return out;
        }
        if (name == "first" || name == "last") {
            if (v.is_array())
                return v.empty() ? undefined() : (name == "first" ? v.front() : v.back());
            if (v.is_string()) {
                auto cps = chars(v);
                return cps.empty() ? undefined() : Value(utf8::encode(name == "first" ? cps.front() : cps.back()));
            }
            fail(name + " of " + repr(v));
        }
        if (name == "join") {
            // Joins the items through toText, so [1, 'a']|join(', ') gives '1, a'. A subject that
            // is not a list gives ''.
            const std::string sep = args.empty() ? "" : toText(args[0]);
            std::string out;
            if (v.is_array())
                for (std::size_t i = 0; i < v.size(); ++i) {
                    const std::string item = toText(v[i]);
                    charge((i ? sep.size() : 0) + item.size());
                    out += (i ? sep : "") + item;
                }
            return out;
        }
        if (name == "default" || name == "d") {
            // Replaces only undefined, unless the second argument is truthy, in which case any
            // falsy value is replaced. ''|default('x') stays '', while ''|default('x', true) gives
            // 'x'. With no argument the replacement is ''.
            const bool boolean = args.size() > 1 && truthy(args[1]);
            if (isUndefined(v) || (boolean && !truthy(v)))
                return args.empty() ? Value("") : args[0];
            return v;
        }
        // The items filter keeps every key, the namespace marker included.
        if (name == "items" && v.is_object()) {
            Value out = Value::array();
            for (auto it = v.begin(); it != v.end(); ++it)
                out.push_back(Value::array({it.key(), it.value()}));
            return out;
        }
        if (name == "reverse") {
            if (v.is_array()) {
                Value out = Value::array();
                for (auto it = v.rbegin(); it != v.rend(); ++it)
                    out.push_back(*it);
                return out;
            }
            if (v.is_string()) {
                auto cps = chars(v);
                std::reverse(cps.begin(), cps.end());
                return utf8::fromCodePoints(cps);
            }
        }
        if (name == "int")
            return v.is_string() ? Value(std::stoll(v.get<std::string>())) : Value(toInt(v));
        fail("unsupported filter " + name);
    }

    // Type and value tests. eq, equalto and sameas need an argument and compare with equal, just
    // as == does.
    bool test(const Expr& e)
    {
        Value v = eval(*e.args[0]);
        const std::string& name = e.text;
        if (name == "defined") return !isUndefined(v);
        if (name == "undefined") return isUndefined(v);
        if (name == "none") return v.is_null();
        if (name == "string") return v.is_string();
        if (name == "number") return v.is_number();
        if (name == "integer") return v.is_number_integer();
        if (name == "float") return v.is_number_float();
        if (name == "boolean") return v.is_boolean();
        if (name == "mapping") return v.is_object();
        // iterable and sequence both accept lists, mappings and strings.
        if (name == "iterable") return v.is_array() || v.is_object() || v.is_string();
        if (name == "sequence") return v.is_array() || v.is_string() || v.is_object();
        if (name == "true") return v.is_boolean() && v.get<bool>();
        if (name == "false") return v.is_boolean() && !v.get<bool>();
        // The value goes through toInt first, so 3.7 counts as 3 and a string fails. C++ keeps the
        // sign of %, but -3 % 2 is -1, which is still non-zero, so -3 is odd.
        if (name == "odd" || name == "even") return (toInt(v) % 2 != 0) == (name == "odd");
        if (name == "eq" || name == "equalto" || name == "sameas") {
            if (e.args.size() < 2)
                fail(name + " needs an argument");
            return equal(v, eval(*e.args[1]));
        }
        // ne without an argument is false rather than a failure.
        if (name == "ne") return e.args.size() > 1 && !equal(v, eval(*e.args[1]));
        fail("unsupported test " + name);
    }

    // The context scope pushed by the constructor stays at the bottom, and each loop pops exactly
    // what it pushes.
    std::vector<Value> scopes_;
    long long steps_ = 0;
    long long iterations_ = 0;
    long long bytesBuilt_ = 0;
};

} // namespace

// Holds the parsed tree, which is only read after construction, so render can be const.
struct ChatTemplate::Impl {
    Body body;
};

// Parses once, and every render reuses the resulting tree. Only one final line break is removed,
// so "x\n\n" becomes "x\n".
ChatTemplate::ChatTemplate(const std::string& source) : impl_(std::make_unique<Impl>())
{
    // As the reference environment does (keep_trailing_newline off), one final line break goes.
    std::string text = source;
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0)
        text.erase(text.size() - 2);
    else if (!text.empty() && text.back() == '\n')
        text.pop_back();
    try {
        // If scanning or parsing throws, the object is never constructed, so impl_ never holds a
        // half-built tree.
        impl_->body = Parser(scan(text)).parseAll();
    } catch (const ChatTemplateError&) {
        // ChatTemplateError already carries its prefix and passes through unchanged. Any other
        // std::exception, such as one from the JSON library or std::bad_alloc, is thrown again as
        // ChatTemplateError.
        throw;
    } catch (const std::exception& error) {
        // Whatever else gives way while parsing is still this template's fault.
        throw ChatTemplateError(std::string("chat template: ") + error.what());
    }
}

// Defined here, where Impl is complete, because std::unique_ptr needs the complete type to delete
// it.
ChatTemplate::~ChatTemplate() = default;
// A moved-from ChatTemplate holds a null impl_, so it must not be rendered.
ChatTemplate::ChatTemplate(ChatTemplate&&) noexcept = default;
ChatTemplate& ChatTemplate::operator=(ChatTemplate&&) noexcept = default;

// Each call creates a fresh Renderer, so its scopes and its counters for steps, loop iterations
// and bytes start from zero. The output is returned only when the whole render succeeds.
std::string ChatTemplate::render(const nlohmann::ordered_json& context) const
{
    std::string out;
    try {
        // Renderer copies the context into its bottom scope, so set never changes the caller's
        // context.
        Renderer(context).run(impl_->body, out);
    } catch (const ChatTemplateError&) {
        throw;
    } catch (const std::exception& error) {
        // Exceptions such as those from std::stoll in the int filter, or from the JSON library,
        // leave here as ChatTemplateError.
        throw ChatTemplateError(std::string("chat template: ") + error.what());
    }
    return out;
}

} // namespace korvel::text
