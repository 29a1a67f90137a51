/*
 * Converts between UTF-8 bytes and Unicode code points. decodeOne checks one sequence at a time,
 * narrowing the allowed range of the second byte so that overlong forms, surrogates and values
 * past U+10FFFF are rejected. codePoints and repair both walk a string through it: the first puts
 * U+FFFD in as a code point, the second puts in its three UTF-8 bytes. encode does not validate;
 * it picks the length from the value alone.
 */
#include "inference/text/utf8.h"

namespace korvel::text::utf8 {

// The sequence length follows from the value. For example, U+00E9 gives 0xC0 | (0xE9 >> 6) = 0xC3,
// then 0x80 | (0xE9 & 0x3F) = 0xA9.
std::string encode(std::uint32_t cp)
{
    std::string out;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    return out;
}

int sequenceLength(unsigned char lead)
{
    if (lead < 0x80)
        return 1;
    if ((lead & 0xE0) == 0xC0)
        return 2;
    if ((lead & 0xF0) == 0xE0)
        return 3;
    if ((lead & 0xF8) == 0xF0)
        return 4;
    // Continuation bytes 0x80..0xBF and the leads 0xF8..0xFF all end up here as length 1. Note
    // that 0xC0 and 0xC1 report 2, although decodeOne rejects them.
    return 1;
}

namespace {
// Decodes one code point at i; returns the bytes consumed (the maximal invalid prefix, at least
// 1, when invalid, with ok false).
int decodeOne(const std::string& s, std::size_t i, std::uint32_t& cp, bool& ok)
{
    const unsigned char b0 = static_cast<unsigned char>(s[i]);
    ok = false;
    if (b0 < 0x80) {
        cp = b0;
        ok = true;
        return 1;
    }
    int length = 0;
    // lo and hi bound only the second byte and are reset to 0x80..0xBF after it. 0xE0 needs at
    // least 0xA0, which rules out overlong forms. 0xED allows at most 0x9F, which rules out
    // surrogates. 0xF0 and 0xF4 rule out overlong forms and code points past U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        cp = b0 & 0x0F;
        if (b0 == 0xE0)
            lo = 0xA0;
        if (b0 == 0xED)
            hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0)
            lo = 0x90;
        if (b0 == 0xF4)
            hi = 0x8F;
    } else {
        return 1;
    }
    for (int k = 1; k < length; ++k) {
        // Returning k treats the lead byte and its valid continuations so far as one maximal
        // invalid prefix, and leaves the offending byte to start the next decode. For example, in
        // "\xE2\x82A" the E2 82 pair becomes one U+FFFD and 'A' is then read on its own.
        if (i + k >= s.size())
            return k;
        const unsigned char b = static_cast<unsigned char>(s[i + k]);
        if (b < lo || b > hi)
            return k;
        lo = 0x80;
        hi = 0xBF;
        cp = (cp << 6) | (b & 0x3F);
    }
    ok = true;
    return length;
}
} // namespace

std::vector<std::uint32_t> codePoints(const std::string& text)
{
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < text.size();) {
        std::uint32_t cp = 0;
        bool ok = false;
        const int used = decodeOne(text, i, cp, ok);
        out.push_back(ok ? cp : 0xFFFD);
        i += used;
    }
    return out;
}

std::string fromCodePoints(const std::vector<std::uint32_t>& cps)
{
    std::string out;
    for (std::uint32_t cp : cps)
        out += encode(cp);
    return out;
}

std::string repair(const std::string& bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        std::uint32_t cp = 0;
        bool ok = false;
        const int used = decodeOne(bytes, i, cp, ok);
        // A valid sequence is copied byte for byte, so valid input comes out unchanged.
        if (ok)
            out.append(bytes, i, used);
        else
            out += "\xEF\xBF\xBD";
        i += used;
    }
    return out;
}

} // namespace korvel::text::utf8
