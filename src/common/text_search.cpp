#include "common/text_search.h"

#include <QStringList>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <utility>

namespace {

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

// `needle` (ASCII letters in lower case) in `hay`, ASCII letters of `hay` compared without
// case and every other byte exactly: in UTF-8 no byte of a longer character is ASCII, so a
// match never starts or ends inside one.
bool contains_folded(std::string_view hay, std::string_view needle) {
    if (needle.empty()) {
        return true;
    }
    if (hay.size() < needle.size()) {
        return false;
    }
    const char first = needle.front();
    const char first_upper = first >= 'a' && first <= 'z' ? char(first - 'a' + 'A') : first;
    const char *p = hay.data();
    const char *const last = hay.data() + (hay.size() - needle.size());
    // The next place the first byte stands, in each case; each looked for again only once
    // passed, so that a text with many of one case is not searched to its end for the other
    // at each of them.
    const char *const none = last + 1;
    const auto next = [last, none](char c, const char *from) {
        const void *at = std::memchr(from, c, std::size_t(last - from) + 1);
        return at != nullptr ? static_cast<const char *>(at) : none;
    };
    const char *a = next(first, p);
    const char *b = first_upper != first ? next(first_upper, p) : none;
    while (p <= last) {
        if (a < p) {
            a = next(first, p);
        }
        if (b < p) {
            b = next(first_upper, p);
        }
        const char *at = a < b ? a : b;
        if (at == none) {
            return false;
        }
        std::size_t i = 1;
        while (i < needle.size() && ascii_lower(at[i]) == needle[i]) {
            ++i;
        }
        if (i == needle.size()) {
            return true;
        }
        p = at + 1;
    }
    return false;
}

// Words between white space of any kind: an input method types the ideographic space U+3000
// between Chinese words, which a regular expression's \s does not take for one.
QStringList words_of(const QString &text) {
    QStringList parts;
    QString word;
    for (const QChar c : text) {
        if (c.isSpace()) {
            if (!word.isEmpty()) {
                parts.append(std::exchange(word, QString()));
            }
        } else {
            word.append(c);
        }
    }
    if (!word.isEmpty()) {
        parts.append(word);
    }
    return parts;
}

// --- Marks: which characters folding produces --------------------------------------------------
//
// A text's fold is the fold of each of its characters, strung together, as long as no
// character combines with its neighbour (combining marks, Hangul jamo). Where a word holds none
// of the characters that the text's changed characters fold to, a match in the folded text
// lies wholly among unchanged characters, so the bytes as they stand find it.

constexpr std::uint64_t kMustFold = ~std::uint64_t(0); // only the folded text can tell
constexpr std::uint64_t kIdeographBit = std::uint64_t(1) << 62;

bool is_ideograph(char32_t c) {
    return (c >= 0x3400 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0x20000 && c <= 0x3FFFF);
}

// One bit per character of a folded text: ASCII lower-case letters and digits each their
// own, ideographs one together, the rest shared by remainder.
std::uint64_t bit_of(char32_t c) {
    if (c >= 'a' && c <= 'z') {
        return std::uint64_t(1) << (c - 'a');
    }
    if (c >= '0' && c <= '9') {
        return std::uint64_t(1) << (26 + (c - '0'));
    }
    if (is_ideograph(c)) {
        return kIdeographBit;
    }
    return std::uint64_t(1) << (36 + c % 26);
}

// A character that may combine with the one before it when normalised.
bool combines(char32_t c) {
    if (QChar::combiningClass(c) != 0) {
        return true;
    }
    switch (QChar::category(c)) {
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
        return true;
    default:
        break;
    }
    return (c >= 0x1100 && c <= 0x11FF) || (c >= 0xA960 && c <= 0xA97F) ||
           (c >= 0xD7B0 && c <= 0xD7FF);
}

template <typename F> void for_each_code_point(const QString &s, F f) {
    const QChar *p = s.constData();
    const QChar *const end = p + s.size();
    while (p < end) {
        char32_t c = p->unicode();
        if (p->isHighSurrogate() && p + 1 < end && p[1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(p[0], p[1]);
            ++p;
        }
        ++p;
        f(c);
    }
}

// One character on its own: what its fold adds to a text's marks, and the fold itself in
// UTF-8 when it differs.
struct CharFold {
    std::uint64_t marks = 0; // 0: folds to itself (ASCII case aside)
    std::string utf8;
};

CharFold fold_of_code_point(char32_t c) {
    CharFold f;
    if (combines(c)) {
        f.marks = kMustFold;
        return f;
    }
    const QString alone = QString::fromUcs4(&c, 1);
    const QString folded = search_folded(alone);
    if (folded == alone) {
        return f;
    }
    bool combining = false;
    for_each_code_point(folded, [&](char32_t g) {
        combining = combining || combines(g);
        f.marks |= bit_of(g);
    });
    if (combining) {
        f.marks = kMustFold;
    } else {
        f.utf8 = folded.toUtf8().toStdString();
    }
    return f;
}

// The folds of the Basic Multilingual Plane's characters, worked out once: per character its
// marks, and where its fold differs, where that stands in `bytes`.
struct FoldTable {
    std::array<std::uint64_t, 0x10000> marks{};
    std::array<std::uint32_t, 0x10000> at{}; // offset << 8 | length; 0: no fold of its own
    std::string bytes;
};

const FoldTable &fold_table() {
    static const std::unique_ptr<const FoldTable> table = [] {
        auto t = std::make_unique<FoldTable>();
        for (char32_t c = 0; c < 0x10000; ++c) {
            // ASCII, unified ideographs, Hangul syllables, surrogates and private use fold to
            // themselves (ASCII case aside, which the byte search handles).
            if (c < 0x80 || (c >= 0x3400 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7A3) ||
                (c >= 0xD800 && c <= 0xF8FF)) {
                continue;
            }
            const CharFold f = fold_of_code_point(c);
            t->marks[c] = f.marks;
            if (!f.utf8.empty()) {
                t->at[c] = std::uint32_t(t->bytes.size()) << 8 | std::uint32_t(f.utf8.size());
                t->bytes += f.utf8;
            }
        }
        return t;
    }();
    return *table;
}

// The next character of UTF-8 `p` .. `end` (p < end, *p >= 0x80); false for bytes that are no
// UTF-8.
bool next_code_point(const unsigned char *&p, const unsigned char *end, char32_t &c) {
    const unsigned char b = *p;
    int length = 0;
    if (b >= 0xC2 && b <= 0xDF) {
        length = 2;
        c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        length = 3;
        c = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        length = 4;
        c = b & 0x07;
    } else {
        return false;
    }
    if (end - p < length) {
        return false;
    }
    for (int i = 1; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80) {
            return false;
        }
        c = (c << 6) | (p[i] & 0x3F);
    }
    p += length;
    return true;
}

// Skips ASCII, eight bytes at a time where it can.
const unsigned char *skip_ascii(const unsigned char *p, const unsigned char *end) {
    while (end - p >= 8) {
        std::uint64_t bytes;
        std::memcpy(&bytes, p, 8);
        if ((bytes & 0x8080808080808080u) != 0) {
            break;
        }
        p += 8;
    }
    while (p < end && *p < 0x80) {
        ++p;
    }
    return p;
}

// `text` folded character by character into `out`, for a text whose marks are no kMustFold;
// false when it meets a character that needs its neighbours (the whole text is folded then).
bool fold_into(std::string_view text, std::string &out) {
    const FoldTable &table = fold_table();
    out.clear();
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const auto *const end = p + text.size();
    const auto *run = p; // characters from here on fold to themselves
    const auto keep_run = [&](const unsigned char *to) {
        out.append(reinterpret_cast<const char *>(run), std::size_t(to - run));
    };
    while ((p = skip_ascii(p, end)) < end) {
        if (*p >= 0xE4 && *p <= 0xE9 && end - p >= 3) {
            p += 3; // U+4000..U+9FFF: the common ideographs, which folding leaves alone
            continue;
        }
        const auto *const start = p;
        char32_t c = 0;
        if (!next_code_point(p, end, c)) {
            return false;
        }
        if (c < 0x10000) {
            if (table.marks[c] == kMustFold) {
                return false;
            }
            if (const std::uint32_t at = table.at[c]; at != 0) {
                keep_run(start);
                out.append(table.bytes, at >> 8, at & 0xFF);
                run = p;
            }
            continue;
        }
        const CharFold f = fold_of_code_point(c);
        if (f.marks == kMustFold) {
            return false;
        }
        if (!f.utf8.empty()) {
            keep_run(start);
            out += f.utf8;
            run = p;
        }
    }
    keep_run(end);
    return true;
}

// The longest run of `word`'s characters (folded, UTF-8) whose bits are not in `marks`: no
// changed character of a text with these marks folds to them, so in a match they stand in
// the text's bytes as they are, side by side.
std::string_view longest_unmarked_run(std::string_view word, std::uint64_t marks) {
    const auto *const begin = reinterpret_cast<const unsigned char *>(word.data());
    const auto *const end = begin + word.size();
    const auto *p = begin;
    const auto *run = begin;
    std::string_view longest;
    while (p < end) {
        const auto *const start = p;
        char32_t c = *p;
        if (c < 0x80) {
            ++p;
        } else if (!next_code_point(p, end, c)) {
            return {};
        }
        if ((bit_of(c) & marks) != 0) {
            if (start - run > std::ptrdiff_t(longest.size())) {
                longest = {reinterpret_cast<const char *>(run), std::size_t(start - run)};
            }
            run = p;
        }
    }
    if (end - run > std::ptrdiff_t(longest.size())) {
        longest = {reinterpret_cast<const char *>(run), std::size_t(end - run)};
    }
    return longest;
}

} // namespace

QString search_folded(const QString &text) {
    // Folding case can leave a form that normalising changes again (rarely): once more then.
    const QString folded = text.normalized(QString::NormalizationForm_KC).toCaseFolded();
    return folded.normalized(QString::NormalizationForm_KC);
}

std::uint64_t TextQuery::fold_marks(std::string_view text) {
    const FoldTable &table = fold_table();
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const auto *const end = p + text.size();
    std::uint64_t marks = 0;
    while ((p = skip_ascii(p, end)) < end) {
        const unsigned char b = *p;
        if (b >= 0xE4 && b <= 0xE9 && end - p >= 3) {
            p += 3; // U+4000..U+9FFF: the common ideographs, which folding leaves alone
            continue;
        }
        char32_t c = 0;
        if (!next_code_point(p, end, c)) {
            return kMustFold; // not UTF-8: the folded text decides
        }
        marks |= c < 0x10000 ? table.marks[c] : fold_of_code_point(c).marks;
        if (marks == kMustFold) {
            break;
        }
    }
    return marks;
}

TextQuery::TextQuery(const QString &text) {
    for (const QString &part : words_of(text)) {
        Word w;
        w.folded = search_folded(part);
        w.utf8 = w.folded.toUtf8().toStdString();
        for_each_code_point(w.folded, [&w](char32_t c) { w.marks |= bit_of(c); });
        words.push_back(std::move(w));
    }
}

bool TextQuery::narrows(const TextQuery &previous) const {
    return std::all_of(previous.words.begin(), previous.words.end(), [this](const Word &old) {
        return std::any_of(words.begin(), words.end(),
                           [&old](const Word &w) { return w.folded.contains(old.folded); });
    });
}

bool TextQuery::same_words(const TextQuery &other) const {
    return std::equal(words.begin(), words.end(), other.words.begin(), other.words.end(),
                      [](const Word &a, const Word &b) { return a.folded == b.folded; });
}

bool TextQuery::word_in(std::size_t w, std::string_view text, std::uint64_t marks) const {
    const Word &word = words[w];
    if ((marks & word.marks) == 0) {
        return contains_folded(text, word.utf8);
    }
    if (marks != kMustFold) {
        // Most texts are ruled out by the bytes alone, before any folding.
        const std::string_view run = longest_unmarked_run(word.utf8, marks);
        if (!run.empty() && !contains_folded(text, run)) {
            return false;
        }
        thread_local std::string folded;
        if (fold_into(text, folded)) {
            return contains_folded(folded, word.utf8);
        }
    }
    return search_folded(QString::fromUtf8(text.data(), qsizetype(text.size())))
        .contains(word.folded);
}

bool TextQuery::word_in(std::size_t w, const QString &text) const {
    return search_folded(text).contains(words[w].folded);
}
