#include "components/main_interface.h"

#include "common/config.h"
#include "common/utils.h"

#include "fluent/icon.h"
#include "fluent/progress_bar.h"
#include "fluent/push_button.h"
#include "fluent/table_view.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QVBoxLayout>

#include <QDateTime>
#include <QTimeZone>

#include <algorithm>
#include <optional>
#include <vector>

namespace {

constexpr int kColumnSafe = 2;
constexpr int kColumnDate = 3;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
qint64 days_from_civil(qint64 y, unsigned m, unsigned d) {
    y -= m <= 2;
    const qint64 era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + qint64(doe) - 719468;
}

struct Civil {
    qint64 year;
    unsigned month;
    unsigned day;
};

Civil civil_from_days(qint64 z) {
    z += 719468;
    const qint64 era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = unsigned(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {qint64(yoe) + era * 400 + (m <= 2), m, d};
}

bool leap(qint64 y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned days_in_month(qint64 y, unsigned m) {
    static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : days[m - 1];
}

// Reads the extended ISO 8601 forms the service may send and returns the
// instant in seconds since the epoch; a missing offset means UTC.
std::optional<qint64> parse_iso_utc(QStringView s) {
    qsizetype pos = 0;
    const qsizetype n = s.size();
    auto digits = [&](int count) -> std::optional<int> {
        if (pos + count > n)
            return std::nullopt;
        int v = 0;
        for (int i = 0; i < count; ++i) {
            const QChar c = s[pos + i];
            if (c < u'0' || c > u'9')
                return std::nullopt;
            v = v * 10 + (c.unicode() - u'0');
        }
        pos += count;
        return v;
    };
    auto expect = [&](char16_t c) {
        if (pos < n && s[pos] == c) {
            ++pos;
            return true;
        }
        return false;
    };

    const auto year = digits(4);
    if (!year || !expect(u'-'))
        return std::nullopt;
    const auto month = digits(2);
    if (!month || *month < 1 || *month > 12 || !expect(u'-'))
        return std::nullopt;
    const auto day = digits(2);
    if (!day || *day < 1 || unsigned(*day) > days_in_month(*year, unsigned(*month)))
        return std::nullopt;

    int hour = 0;
    int minute = 0;
    int second = 0;
    int offset_seconds = 0;
    if (pos < n) {
        if (!(expect(u'T') || expect(u' ')))
            return std::nullopt;
        const auto h = digits(2);
        if (!h || *h > 23 || !expect(u':'))
            return std::nullopt;
        const auto mi = digits(2);
        if (!mi || *mi > 59)
            return std::nullopt;
        hour = *h;
        minute = *mi;
        if (expect(u':')) {
            const auto sec = digits(2);
            if (!sec || *sec > 59)
                return std::nullopt;
            second = *sec;
            // The fraction is cut off, never rounded.
            if (expect(u'.') || expect(u',')) {
                const qsizetype start = pos;
                while (pos < n && s[pos] >= u'0' && s[pos] <= u'9')
                    ++pos;
                if (pos == start)
                    return std::nullopt;
            }
        }
        if (expect(u'Z')) {
            offset_seconds = 0;
        } else if (pos < n && (s[pos] == u'+' || s[pos] == u'-')) {
            const int sign = s[pos] == u'-' ? -1 : 1;
            ++pos;
            const auto oh = digits(2);
            if (!oh || *oh > 23)
                return std::nullopt;
            int om = 0;
            if (pos < n) {
                expect(u':');
                const auto m = digits(2);
                if (!m || *m > 59)
                    return std::nullopt;
                om = *m;
            }
            offset_seconds = sign * (*oh * 3600 + om * 60);
        }
        if (pos != n)
            return std::nullopt;
    }
    return days_from_civil(*year, unsigned(*month), unsigned(*day)) * 86400 + hour * 3600 +
           minute * 60 + second - offset_seconds;
}

const QTimeZone &new_york() {
    static const QTimeZone zone(QByteArrayLiteral("America/New_York"));
    return zone;
}

// The zone's offset changes, read once: sorting a large list by date converts millions of
// times, and asking the zone each time would dominate that.
struct OffsetTable {
    std::vector<qint64> at;  // UTC seconds of each change, ascending
    std::vector<int> offset; // the offset in force from that change on
};

const OffsetTable &new_york_offsets() {
    static const OffsetTable table = [] {
        OffsetTable t;
        if (!new_york().isValid()) {
            return t;
        }
        const auto changes =
            new_york().transitions(QDateTime(QDate(1900, 1, 1), QTime(0, 0), QTimeZone::utc()),
                                   QDateTime(QDate(2100, 1, 1), QTime(0, 0), QTimeZone::utc()));
        for (const auto &change : changes) {
            t.at.push_back(change.atUtc.toSecsSinceEpoch());
            t.offset.push_back(change.offsetFromUtc);
        }
        return t;
    }();
    return table;
}

int new_york_offset(qint64 utc) {
    const OffsetTable &t = new_york_offsets();
    // Between the first and the last listed change the table answers; outside it the zone.
    if (t.at.size() >= 2 && utc >= t.at.front() && utc < t.at.back()) {
        const auto next = std::upper_bound(t.at.begin(), t.at.end(), utc);
        return t.offset[std::size_t(next - t.at.begin()) - 1];
    }
    return new_york().offsetFromUtc(QDateTime::fromSecsSinceEpoch(utc, QTimeZone::utc()));
}

void put2(QChar *&out, int v) {
    *out++ = QChar(u'0' + v / 10);
    *out++ = QChar(u'0' + v % 10);
}

} // namespace

ExtensionsDataTable::ExtensionsDataTable(const QVariantList &ext_data, QObject *parent)
    : QAbstractTableModel(parent) {
    this->ext_data.reserve(ext_data.size());
    for (const QVariant &record : ext_data)
        this->ext_data.append(record.toMap());
}

int ExtensionsDataTable::rowCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : int(ext_data.size());
}

int ExtensionsDataTable::columnCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : int(headers.size());
}

QVariant ExtensionsDataTable::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 &&
        section < headers.size())
        return headers.at(section);
    return {};
}

QVariant ExtensionsDataTable::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || index.row() >= ext_data.size() || index.column() >= col_map.size())
        return {};
    const QVariantMap &record = ext_data.at(index.row());
    switch (role) {
    case Qt::UserRole:
        return record;
    case Qt::DisplayRole: {
        const QVariant value = record.value(col_map.at(index.column()));
        if (index.column() == kColumnSafe) {
            const auto mark = safe_mark(value);
            return mark ? QVariant(SAFE_MAP.value(*mark)) : QVariant();
        }
        // Members of another type than text (null included) show as empty cells.
        if (value.typeId() != QMetaType::QString)
            return {};
        if (index.column() == kColumnDate)
            return iso2custom(value.toString());
        return value;
    }
    case Qt::DecorationRole:
        if (index.column() == kColumnSafe) {
            if (const auto mark = safe_mark(record.value(col_map.at(kColumnSafe))))
                return fluent::icon(SAFE_MAP_ICON.value(*mark));
        }
        return {};
    default:
        return {};
    }
}

QString ExtensionsDataTable::iso2custom(const QString &iso_time) {
    const auto utc = parse_iso_utc(iso_time);
    if (!utc || !new_york().isValid())
        return iso_time;
    const qint64 local = *utc + new_york_offset(*utc);
    const qint64 days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
    const int secs = int(local - days * 86400);
    const Civil date = civil_from_days(days);
    if (date.year < 0 || date.year > 9999)
        return iso_time;

    QString text(19, Qt::Uninitialized);
    QChar *out = text.data();
    put2(out, int(date.year / 100));
    put2(out, int(date.year % 100));
    *out++ = u'-';
    put2(out, int(date.month));
    *out++ = u'-';
    put2(out, int(date.day));
    *out++ = u' ';
    put2(out, secs / 3600);
    *out++ = u':';
    put2(out, secs / 60 % 60);
    *out++ = u':';
    put2(out, secs % 60);
    return text;
}

void ExtensionsDataTable::update_data(const QVariantList &ext_data) {
    beginResetModel();
    this->ext_data.clear();
    this->ext_data.reserve(ext_data.size());
    for (const QVariant &record : ext_data)
        this->ext_data.append(record.toMap());
    endResetModel();
}

SafeFilterProxyModel::SafeFilterProxyModel(QObject *parent)
    : QSortFilterProxyModel(parent) {}

void SafeFilterProxyModel::set_accepted_status(const QList<int> &status) {
    accepted_status = QSet<int>(status.begin(), status.end());
    if (!sourceModel()) {
        invalidateFilter();
        return;
    }
    // Qt's own refiltering takes rows out and puts them back one stretch at a time, which on
    // a large list costs rows times stretches. Filtering and sorting anew costs one sort; the
    // places the rows held before break ties, so the result is the same: rows that stay keep
    // their order, and rows that come back follow the rows equal to them, in list order.
    const int source_rows = sourceModel()->rowCount();
    previous_place.fill(-1, source_rows);
    previous_count = rowCount();
    for (int row = 0; row < previous_count; ++row) {
        previous_place[mapToSource(index(row, 0)).row()] = row;
    }
    invalidate();
    rowCount(); // sorts now, while the previous places are known
    previous_place.clear();
    previous_count = 0;
}

bool SafeFilterProxyModel::before_among_equals(int left_row, int right_row) const {
    if (previous_place.isEmpty()) {
        return false; // the sort is stable: equal rows keep the order they stood in
    }
    const auto place = [this](int row) {
        const int p = previous_place.value(row, -1);
        return p >= 0 ? p : previous_count + row;
    };
    // Descending sorts ask with the two rows swapped, so the tie goes the other way there.
    return sortOrder() == Qt::AscendingOrder ? place(left_row) < place(right_row)
                                             : place(left_row) > place(right_row);
}

void SafeFilterProxyModel::setSourceModel(QAbstractItemModel *source_model) {
    if (sourceModel()) {
        disconnect(sourceModel(), nullptr, this, nullptr);
    }
    // Connected before the base class connects its own handlers, so the keys are forgotten
    // before it sorts again after a change.
    if (source_model) {
        for (auto signal :
             {&QAbstractItemModel::modelAboutToBeReset, &QAbstractItemModel::modelReset}) {
            connect(source_model, signal, this, &SafeFilterProxyModel::forget_sort_keys);
        }
        connect(source_model, &QAbstractItemModel::dataChanged, this,
                &SafeFilterProxyModel::forget_sort_keys);
        connect(source_model, &QAbstractItemModel::layoutAboutToBeChanged, this,
                &SafeFilterProxyModel::forget_sort_keys);
        for (auto signal :
             {&QAbstractItemModel::rowsAboutToBeInserted, &QAbstractItemModel::rowsAboutToBeRemoved,
              &QAbstractItemModel::columnsAboutToBeInserted,
              &QAbstractItemModel::columnsAboutToBeRemoved}) {
            connect(source_model, signal, this, &SafeFilterProxyModel::forget_sort_keys);
        }
        connect(source_model, &QAbstractItemModel::rowsAboutToBeMoved, this,
                &SafeFilterProxyModel::forget_sort_keys);
        connect(source_model, &QAbstractItemModel::columnsAboutToBeMoved, this,
                &SafeFilterProxyModel::forget_sort_keys);
    }
    forget_sort_keys();
    QSortFilterProxyModel::setSourceModel(source_model);
}

void SafeFilterProxyModel::forget_sort_keys() {
    sort_keys.clear();
    sort_keys_column = -1;
}

const QVariant &SafeFilterProxyModel::sort_key(int row, int column) const {
    const QAbstractItemModel *source = sourceModel();
    if (column != sort_keys_column || sortRole() != sort_keys_role ||
        sort_keys.size() != source->rowCount()) {
        const int rows = source->rowCount();
        sort_keys.clear();
        sort_keys.reserve(rows);
        for (int r = 0; r < rows; ++r) {
            sort_keys.append(source->data(source->index(r, column), sortRole()));
        }
        sort_keys_column = column;
        sort_keys_role = sortRole();
    }
    return sort_keys.at(row);
}

bool SafeFilterProxyModel::lessThan(const QModelIndex &source_left,
                                    const QModelIndex &source_right) const {
    if (source_left.model() != sourceModel() || source_right.model() != sourceModel() ||
        source_left.parent().isValid() || source_left.column() != source_right.column()) {
        return QSortFilterProxyModel::lessThan(source_left, source_right);
    }
    const QVariant &left = sort_key(source_left.row(), source_left.column());
    const QVariant &right = sort_key(source_right.row(), source_right.column());
    // The rules of the default comparison for what the cells show: text, or nothing. An
    // empty cell never comes first; two texts compare by character code, case-sensitively
    // unless the proxy is told otherwise. Any other kind of value goes to the default.
    const int l = source_left.row();
    const int r = source_right.row();
    if (!left.isValid()) {
        return !right.isValid() && before_among_equals(l, r);
    }
    if (!right.isValid()) {
        return true;
    }
    if (left.typeId() != QMetaType::QString || right.typeId() != QMetaType::QString) {
        if (QSortFilterProxyModel::lessThan(source_left, source_right)) {
            return true;
        }
        return !QSortFilterProxyModel::lessThan(source_right, source_left) &&
               before_among_equals(l, r);
    }
    const auto &a = *static_cast<const QString *>(left.constData());
    const auto &b = *static_cast<const QString *>(right.constData());
    const int order =
        isSortLocaleAware() ? a.localeAwareCompare(b) : a.compare(b, sortCaseSensitivity());
    return order < 0 || (order == 0 && before_among_equals(l, r));
}

bool SafeFilterProxyModel::filterAcceptsRow(int source_row,
                                            const QModelIndex &source_parent) const {
    const QModelIndex cell = sourceModel()->index(source_row, kColumnSafe, source_parent);
    const QVariantMap record = cell.data(Qt::UserRole).toMap();
    const auto mark = safe_mark(record.value(QStringLiteral("SAFE")));
    return mark && accepted_status.contains(*mark);
}

MainInterface::MainInterface(const QVariantList &ext_data, QWidget *parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("main"));
    vly_m = new QVBoxLayout(this);
    vly_m->setContentsMargins(24, 20, 24, 24);
    vly_m->setSpacing(12);
    hly_top = new QHBoxLayout;
    hly_top->setSpacing(8);

    pbn_refresh = new fluent::PrimaryPushButton(fluent::icon(fluent::Icon::Sync),
                                                QStringLiteral("刷新"), this);
    pbn_add = new fluent::PrimaryPushButton(fluent::icon(fluent::Icon::Add), QStringLiteral("添加"),
                                            this);
    pbn_delete = new fluent::PrimaryPushButton(fluent::icon(fluent::Icon::Delete),
                                               QStringLiteral("删除"), this);
    for (const int mark : SAFE) {
        auto *pill = new fluent::PillPushButton(fluent::icon(SAFE_MAP_ICON.value(mark)),
                                                SAFE_MAP.value(mark), this);
        pill->setProperty("mark", mark);
        connect(pill, &QAbstractButton::toggled, this, &MainInterface::update_filter);
        safe_switches.append(pill);
    }

    hly_top->addWidget(pbn_refresh);
    hly_top->addWidget(pbn_add);
    hly_top->addWidget(pbn_delete);
    hly_top->addStretch(1);
    for (auto *pill : std::as_const(safe_switches))
        hly_top->addWidget(pill);
    vly_m->addLayout(hly_top);

    tbv_m = new fluent::TableView(this);
    ext_model = new ExtensionsDataTable(ext_data, this);
    fil_model = new SafeFilterProxyModel(this);
    fil_model->setSourceModel(ext_model);
    tbv_m->setModel(fil_model);

    // The view's own default sort indicator (column 0, descending) applies.
    tbv_m->setSortingEnabled(true);
    tbv_m->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tbv_m->setSelectionBehavior(QAbstractItemView::SelectRows);
    tbv_m->setSelectionMode(QAbstractItemView::SingleSelection);
    tbv_m->verticalHeader()->hide();
    tbv_m->setBorderVisible(true);
    tbv_m->setBorderRadius(4);
    tbv_m->horizontalHeader()->setStretchLastSection(true);
    tbv_m->setColumnWidth(0, 250);
    tbv_m->setColumnWidth(1, 200);
    tbv_m->setColumnWidth(3, 180);
    // Read once: a later change on the settings page waits for the next start.
    tbv_m->setSmoothMode(cfg().smooth_mode.valueAs<fluent::SmoothMode>());

    // Work under way shows as a thin bar right above the table; it never takes input.
    busy_bar = new fluent::IndeterminateProgressBar(this);
    vly_m->addWidget(busy_bar);
    vly_m->addWidget(tbv_m);

    for (auto *pill : std::as_const(safe_switches))
        pill->setChecked(true);
}

void MainInterface::set_busy(bool busy) {
    busy_bar->setRunning(busy);
}

bool MainInterface::is_busy() const {
    return busy_bar->isRunning();
}

void MainInterface::update_filter(bool) {
    QList<int> marks;
    for (const auto *pill : std::as_const(safe_switches)) {
        if (pill->isChecked())
            marks.append(pill->property("mark").toInt());
    }
    fil_model->set_accepted_status(marks);
}
