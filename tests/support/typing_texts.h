#pragma once

#include <QString>

namespace korvel::testing {

// Texts that the keyboard layout of a test server (us) mostly lacks, as a user dictates them.

// 314 characters of Russian, with 47 distinct characters: more than the spare keys hold at once.
inline QString russianParagraph()
{
    return QString::fromUtf8(
        "Съешь же ещё этих мягких французских булок, да выпей чаю. Широкая электрификация южных губерний "
        "даст мощный толчок подъёму сельского хозяйства. В чащах юга жил бы цитрус? Да, но фальшивый "
        "экземпляр! Эх, чужак, общий съём цен шляп (юфть) вдрызг! Любя, съешь щипцы, — вздохнёт мэр, — "
        "кайф жгуч. Шеф взъярён тчк щипцы");
}

// 132 UTF-16 units of emoji, Japanese, Chinese and Korean: nearly every character a new one.
inline QString emojiAndCjk()
{
    return QString::fromUtf8("今日は良い天気ですね。😀 我们明天去公园散步吧！🎉 서울의 봄은 아름답습니다 🌸 "
                             "東京タワーの夜景は綺麗です 🗼 你好世界，欢迎光临 👍🏽 한국어와 日本語と 中文 🇫🇷 🚀✨ "
                             "春夏秋冬 山川草木 😂🙏 雪月花 風林火山 🍣🍜 北京上海");
}

// 49 characters of Greek, every letter of both cases.
inline QString greekAlphabet()
{
    return QString::fromUtf8("αβγδεζηθικλμνξοπρστυφχψω ΑΒΓΔΕΖΗΘΙΚΛΜΝΞΟΠΡΣΤΥΦΧΨΩ");
}

} // namespace korvel::testing
