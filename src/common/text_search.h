#pragma once

#include <QString>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A text as the search compares it: compatibility forms made plain (NFKC: the full-width
// letters, digits and punctuation an input method types become the ordinary ones) and case
// folded. Query and texts are both compared in this form.
QString search_folded(const QString &text);

// What the search field asks for: words separated by white space, each of which must occur
// (folded as above) somewhere in a row's searchable texts. Texts are matched in UTF-8 as the
// column store keeps them.
class TextQuery {
public:
    TextQuery() = default;
    explicit TextQuery(const QString &text);

    bool empty() const { return words.empty(); }
    std::size_t word_count() const { return words.size(); }

    // Whether every text that holds this query holds `previous` too: each word of `previous`
    // is part of one of this query's words (both folded). A search for this query then need
    // only look at the rows `previous` found (typing on, or adding a word).
    bool narrows(const TextQuery &previous) const;
    // The same words, folded, in the same order: the same rows (white space aside).
    bool same_words(const TextQuery &other) const;

    // What folding does to `text` (UTF-8), worked out once per text so that a search need not
    // fold it again: 0 when folding changes nothing but ASCII letter case, otherwise a set of
    // the characters its changed characters fold to. Marks of several texts may be or-ed.
    static std::uint64_t fold_marks(std::string_view text);

    // Whether word `w` occurs in `text` (UTF-8), folded. `marks` covers at least this text
    // (fold_marks()); where the word holds none of the characters they name, the bytes are
    // searched as they stand and nothing is folded.
    bool word_in(std::size_t w, std::string_view text, std::uint64_t marks) const;
    bool word_in(std::size_t w, std::string_view text) const {
        return word_in(w, text, fold_marks(text));
    }
    // The same for a text the table keeps apart as a QString.
    bool word_in(std::size_t w, const QString &text) const;

private:
    struct Word {
        QString folded;
        std::string utf8;        // the folded word in UTF-8
        std::uint64_t marks = 0; // its characters, as fold_marks() counts them
    };
    std::vector<Word> words;
};
