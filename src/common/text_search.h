#pragma once

#include <QString>

#include <string>
#include <string_view>
#include <vector>

// What the search field asks for: words separated by white space, each of which must occur
// (ignoring case) somewhere in a row's searchable texts. Texts are matched in UTF-8 as the
// column store keeps them.
class TextQuery {
public:
    TextQuery() = default;
    explicit TextQuery(const QString &text);

    bool empty() const { return words.empty(); }
    std::size_t word_count() const { return words.size(); }

    // Whether word `w` occurs in `text` (UTF-8), ignoring case.
    bool word_in(std::size_t w, std::string_view text) const;
    // The same for a text the table keeps apart as a QString.
    bool word_in(std::size_t w, const QString &text) const;

private:
    struct Word {
        QString text;       // as typed
        std::string folded; // UTF-8, ASCII letters in lower case
        // The word holds letters beyond ASCII that have a case: only a full Unicode
        // comparison finds it then.
        bool unicode_case = false;
    };
    std::vector<Word> words;
};
