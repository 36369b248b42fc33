#pragma once

// The list page's columns, described once. The model's headings and member map, the column
// store's text slots and sort keys, the view's widths and the mark column's icon all follow
// from this table: a further text field of the record is one more row.

#include <brenmoor/protocol.h>

#include <array>
#include <string_view>

// What a column shows, and so how its rows sort.
enum class ColumnKind {
    Text, // the member's text as it came; sorts by that text
    Mark, // the mark's label, with its icon; sorts by the label
    Time, // the service's time converted to New York; sorts by the shown time
};

struct ListColumn {
    std::string_view member;     // the record member the column shows
    std::u16string_view heading; // its heading
    int width;                   // in pixels; 0 keeps the view's default
    ColumnKind kind;
    bool searchable; // the search field looks for its words in this column's texts
};

inline constexpr std::array<ListColumn, 5> list_columns{{
    {brenmoor::protocol::member::id, u"ID", 250, ColumnKind::Text, true},
    {brenmoor::protocol::member::name, u"名称", 200, ColumnKind::Text, true},
    {brenmoor::protocol::member::safe, u"安全性", 0, ColumnKind::Mark, false},
    {brenmoor::protocol::member::update_date, u"更新日期", 180, ColumnKind::Time, false},
    {brenmoor::protocol::member::notes, u"备注", 0, ColumnKind::Text, true},
}};

inline constexpr int list_column_count = int(list_columns.size());

// The column of a member; -1 when no column shows it.
constexpr int column_of(std::string_view member) {
    for (int c = 0; c < list_column_count; ++c) {
        if (list_columns[std::size_t(c)].member == member) {
            return c;
        }
    }
    return -1;
}

// The column that names a record: commands that act on the selected row read it there.
inline constexpr int id_column = column_of(brenmoor::protocol::member::id);

// Every column but the mark keeps its text; the texts of a row fill these slots in column
// order.
constexpr int text_slot_of(int column) {
    int slot = 0;
    for (int c = 0; c < column; ++c) {
        slot += list_columns[std::size_t(c)].kind != ColumnKind::Mark ? 1 : 0;
    }
    return list_columns[std::size_t(column)].kind != ColumnKind::Mark ? slot : -1;
}

inline constexpr int text_slot_count = text_slot_of(list_column_count - 1) + 1;

constexpr int column_of_text_slot(int slot) {
    for (int c = 0; c < list_column_count; ++c) {
        if (text_slot_of(c) == slot) {
            return c;
        }
    }
    return -1;
}

constexpr int column_of_kind(ColumnKind kind) {
    for (int c = 0; c < list_column_count; ++c) {
        if (list_columns[std::size_t(c)].kind == kind) {
            return c;
        }
    }
    return -1;
}

// The one mark column (the filter pills act on it) and the one time column.
inline constexpr int mark_column = column_of_kind(ColumnKind::Mark);
inline constexpr int time_column = column_of_kind(ColumnKind::Time);
inline constexpr int time_slot = time_column >= 0 ? text_slot_of(time_column) : -1;

namespace list_columns_checks {
constexpr int count_of(ColumnKind kind) {
    int n = 0;
    for (const ListColumn &c : list_columns) {
        n += c.kind == kind ? 1 : 0;
    }
    return n;
}
static_assert(id_column >= 0 && list_columns[std::size_t(id_column)].kind == ColumnKind::Text);
static_assert(count_of(ColumnKind::Mark) == 1, "the filter needs exactly one mark column");
static_assert(count_of(ColumnKind::Time) <= 1, "the store keeps one shown time per row");
static_assert(list_columns[std::size_t(mark_column)].member == brenmoor::protocol::member::safe);
static_assert(text_slot_count <= 8, "a row's text flags fit one byte");
constexpr bool searchable_columns_are_texts() {
    for (const ListColumn &c : list_columns) {
        if (c.searchable && c.kind != ColumnKind::Text) {
            return false;
        }
    }
    return true;
}
static_assert(searchable_columns_are_texts(), "the search reads texts as they came");
} // namespace list_columns_checks
