#include "common/text_search.h"

#include <QStringList>

#include <cstring>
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
    while (p <= last) {
        // The next place the first byte stands, in either case.
        const std::size_t left = std::size_t(last - p) + 1;
        const char *a = static_cast<const char *>(std::memchr(p, first, left));
        const char *b = first_upper != first
                            ? static_cast<const char *>(std::memchr(p, first_upper, left))
                            : nullptr;
        const char *at = a == nullptr ? b : (b == nullptr || a < b ? a : b);
        if (at == nullptr) {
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

} // namespace

TextQuery::TextQuery(const QString &text) {
    for (const QString &part : words_of(text)) {
        Word w;
        w.text = part;
        for (const QChar c : part) {
            if (c.unicode() >= 0x80 && (c.toLower() != c || c.toUpper() != c)) {
                w.unicode_case = true;
            }
        }
        w.folded = part.toUtf8().toStdString();
        for (char &c : w.folded) {
            c = ascii_lower(c);
        }
        words.push_back(std::move(w));
    }
}

bool TextQuery::word_in(std::size_t w, std::string_view text) const {
    const Word &word = words[w];
    if (word.unicode_case) {
        return QString::fromUtf8(text.data(), qsizetype(text.size()))
            .contains(word.text, Qt::CaseInsensitive);
    }
    return contains_folded(text, word.folded);
}

bool TextQuery::word_in(std::size_t w, const QString &text) const {
    return text.contains(words[w].text, Qt::CaseInsensitive);
}
