// A batch of changes made elsewhere (renames, new entries, removals) put into a large list that
// is sorted, filtered and shown: ours (the table patched off the GUI thread, then put in with
// one layout change) beside a plain Qt list that takes the same changes as row signals under a
// sorting QSortFilterProxyModel, in the same run, on the same generated records. Each GUI
// figure ends with the view painted.
//
//   bench_live_list [--sizes=100000,1000000] [--batch=100]
#include "common/record_list.h"
#include "common/safety_mark.h"
#include "components/main_interface.h"
#include "record_gen.h"
#include "timing.h"

#include "fluent/table_view.h"

#include <QAbstractTableModel>
#include <QApplication>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonDocument>
#include <QSortFilterProxyModel>
#include <QTableView>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

// The plain list: records as maps, changes as Qt's row signals.
class PlainModel : public QAbstractTableModel {
public:
    // Rebuilds the list and its ID lookup inside one model reset, so a proxy or view on top
    // rereads everything once instead of following row signals.
    void set_rows(const QVariantList &list) {
        beginResetModel();
        rows.clear();
        index_of.clear();
        for (const QVariant &r : list) {
            // The hash entry goes in before the row is appended, so rows.size() is still the
            // position this row is about to take.
            index_of.insert(r.toMap().value("ID").toString(), int(rows.size()));
            rows.append(r.toMap());
        }
        endResetModel();
    }
    // As a plain client would: rows found by a hash of IDs kept beside the list.
    void apply(const QVariantList &changes) {
        for (const QVariant &c : changes) {
            const QVariantMap change = c.toMap();
            const QString id = change.value("ID").toString();
            const auto it = index_of.constFind(id);
            if (change.value("deleted").toBool()) {
                // A removal of an ID the list does not hold is passed over. batch_for() picks from
                // the starting records, so a later batch can name a row that an earlier one
                // already took out.
                if (it == index_of.cend())
                    continue;
                // The position is copied out because erasing the hash entry invalidates the
                // iterator, and the loop below still needs the number.
                const int row = *it;
                beginRemoveRows({}, row, row);
                rows.removeAt(row);
                index_of.erase(it);
                // Rows behind the removed one move up by one, so their stored positions must
                // follow: after removing row 5, an entry of 6 becomes 5 and an entry of 4 stays.
                // This walks the whole hash once per removal.
                for (auto &r : index_of) {
                    if (r > row)
                        --r;
                }
                endRemoveRows();
            } else if (it != index_of.cend()) {
                // The new map replaces the old one whole, so a change must carry every member that
                // is shown, not just the altered one. batch_for() ensures this by copying the
                // record before setting NAME.
                rows[*it] = change;
                emit dataChanged(index(*it, 0), index(*it, 4));
            } else {
                // First and last are both the size before the append, which announces a single row
                // at the end; the sorting proxy above finds its shown place.
                beginInsertRows({}, int(rows.size()), int(rows.size()));
                index_of.insert(id, int(rows.size()));
                rows.append(change);
                endInsertRows();
            }
        }
    }
    int rowCount(const QModelIndex &parent = {}) const override {
        return parent.isValid() ? 0 : int(rows.size());
    }
    int columnCount(const QModelIndex &parent = {}) const override {
        return parent.isValid() ? 0 : 5;
    }
    // The member names stand in column order and must match the 5 of columnCount() and the column
    // numbers given to sort(), where 1 is NAME.
    QVariant data(const QModelIndex &index, int role) const override {
        static const QString members[] = {"ID", "NAME", "SAFE", "UPDATE_DATE", "NOTES"};
        if (role != Qt::DisplayRole)
            return {};
        return rows.at(index.row()).value(members[index.column()]);
    }

private:
    QList<QVariantMap> rows;
    // Position in rows for each ID; every insertion and removal has to keep it in step, or apply()
    // would change the wrong row.
    QHash<QString, int> index_of;
};

using benchtime::median;
using benchtime::ms;

// A plain figure of 0 means there was nothing to compare, and a dash is printed with no ratio. A
// ratio below 1 means ours took less time.
void row(const char *figure, double plain, double ours) {
    if (plain > 0)
        std::printf("  %-48s %10.2f %10.2f ms %8.3f\n", figure, plain, ours, ours / plain);
    else
        std::printf("  %-48s %10s %10.2f ms\n", figure, "-", ours);
}

// One batch against the list as it stands: renames of rows spread over it, new entries, and
// removals, each with a revision above any the list holds.
QVariantList batch_for(const QVariantList &records, int size, int round, qint64 &revision) {
    QVariantList changes;
    benchgen::Generator gen(1000 + quint32(round));
    const int n = int(records.size());
    for (int i = 0; i < size; ++i) {
        const int kind = i % 4; // half renames, a quarter new, a quarter removals
        // Fixed strides spread the picks over the list and shift them each round: with 100000
        // records, round 1 and i = 2 give (15838 + 104729) % 100000 = row 20567. The product is
        // 64-bit so that a large batch cannot overflow int, and n must be above zero.
        QVariantMap r = records[(qint64(i) * 7919 + round * 104729) % n].toMap();
        if (kind <= 1) {
            r.insert("NAME", gen.next().name);
            r.insert("REVISION", ++revision);
            changes << r;
        } else if (kind == 2) {
            const benchgen::Record fresh = gen.next();
            // Round and i together make an ID no other batch uses, such as new.3.6, so the entry
            // is an insertion and not an update.
            changes << QVariantMap{{"ID", QStringLiteral("new.%1.%2").arg(round).arg(i)},
                                   {"NAME", fresh.name},
                                   {"SAFE", fresh.safe},
                                   {"UPDATE_DATE", fresh.date},
                                   {"NOTES", fresh.notes},
                                   {"REVISION", ++revision}};
        } else {
            // A removal carries no shown members, which is why apply() tests for it before
            // anything else.
            changes << QVariantMap{
                {"ID", r.value("ID")}, {"REVISION", ++revision}, {"deleted", true}};
        }
    }
    return changes;
}

void run_size(int n, int batch) {
    std::printf("\n%d records, batches of %d changes, sorted by name, every mark shown\n", n,
                batch);
    std::printf("  %-48s %10s %10s    %8s\n", "", "plain Qt", "ours", "ratio");
    QByteArray body = benchgen::make_json(n);
    const QVariantList records = QJsonDocument::fromJson(body).toVariant().toList();
    QVariantList with_revisions;
    with_revisions.reserve(records.size());
    // Records are numbered from 1 and batches go on from there: with 100000 records, the first
    // batch of 100 carries 100001 to 100100.
    qint64 revision = 0;
    for (const QVariant &r : records) {
        QVariantMap m = r.toMap();
        m.insert("REVISION", ++revision);
        with_revisions << m;
    }
    RecordTableRef table = RecordTable::from_variants(with_revisions);

    ExtensionsDataTable model;
    SafeFilterProxyModel proxy;
    proxy.setSourceModel(&model);
    proxy.set_accepted_status(SAFE);
    proxy.sort(1, Qt::AscendingOrder);
    model.update_table(table);
    fluent::TableView view;
    view.setModel(&proxy);
    view.resize(1000, 700);
    view.show();
    view.selectRow(proxy.rowCount() / 2);
    // Lets the window show and paint before timing starts, so that the first batch does not pay
    // for it.
    QApplication::processEvents();

    PlainModel plain_model;
    QSortFilterProxyModel plain_proxy;
    plain_proxy.setSourceModel(&plain_model);
    plain_proxy.sort(1, Qt::AscendingOrder);
    const bool plain_too = n <= 100'000; // a million maps under Qt's proxy takes minutes
    // Above the limit the plain list stays empty, its figures print as dashes and its row count as
    // 0.
    if (plain_too)
        plain_model.set_rows(with_revisions);
    QTableView plain_view;
    plain_view.setModel(&plain_proxy);
    plain_view.resize(1000, 700);
    plain_view.show();
    plain_view.selectRow(plain_proxy.rowCount() / 2);
    QApplication::processEvents();

    std::vector<double> worker;
    std::vector<double> gui;
    std::vector<double> put_in;
    std::vector<double> plain_gui;
    constexpr int rounds = 7;
    for (int round = 0; round < rounds; ++round) {
        // batch_for() raises this copy to the batch's highest revision, which patch_table() then
        // receives; the next round continues from it.
        qint64 at = revision;
        const QVariantList changes = batch_for(with_revisions, batch, round, at);
        TablePatch patch;
        // Timed apart from the GUI figures, though it runs on this same thread here. It starts
        // from the model's present table, so the previous patch must already be applied.
        worker.push_back(ms([&] { patch = patch_table(model.table_ref(), changes, at); }));
        double models = 0;
        // The inner timing covers the models alone, the outer one adds painting. repaint() paints
        // at once, whereas update() would leave the paint to the event loop, outside the
        // measurement.
        gui.push_back(ms([&] {
            models = ms([&] { model.apply_patch(patch); });
            view.viewport()->repaint();
        }));
        put_in.push_back(models);
        if (plain_too) {
            plain_gui.push_back(ms([&] {
                plain_model.apply(changes);
                plain_view.viewport()->repaint();
            }));
        }
        revision = at;
        // Events a batch left queued are handled between timings, not within the next one.
        QApplication::processEvents();
    }
    // The check also keeps median() and front() away from an empty vector.
    const double plain_median = plain_gui.empty() ? 0 : median(plain_gui);
    const double plain_first = plain_gui.empty() ? 0 : plain_gui.front();
    row("GUI thread: batch put in, view painted (median)", plain_median, median(gui));
    row("  the first batch", plain_first, gui.front());
    row("  the slowest batch",
        plain_gui.empty() ? 0 : *std::max_element(plain_gui.begin(), plain_gui.end()),
        *std::max_element(gui.begin(), gui.end()));
    row("  of which models and their signals (median)", 0, median(put_in));
    row("feed thread: the patched table built (median)", 0, median(worker));
    std::printf("  rows shown after %d batches: %d (plain %d)\n", rounds, proxy.rowCount(),
                plain_proxy.rowCount());

    // The same with a search set: which rows hold it is carried over, not searched again.
    proxy.set_search_text(QStringLiteral("a"));
    std::vector<double> searched;
    // Round numbers continue at 7, because starting again at 0 would repeat the new IDs and turn
    // insertions into updates.
    for (int round = rounds; round < 2 * rounds; ++round) {
        qint64 at = revision;
        const QVariantList changes = batch_for(with_revisions, batch, round, at);
        // Built outside the timing, so that only the GUI thread's share is counted.
        const TablePatch patch = patch_table(model.table_ref(), changes, at);
        searched.push_back(ms([&] {
            model.apply_patch(patch);
            view.viewport()->repaint();
        }));
        revision = at;
        QApplication::processEvents();
    }
    row("GUI thread, a search set (median)", 0, median(searched));
    std::printf("  rows shown with the search: %d\n", proxy.rowCount());
}

} // namespace

int main(int argc, char **argv) {
    // Created first because widgets need it, and because it takes Qt's own options out of argv
    // before the loop reads the rest.
    QApplication app(argc, argv);
    std::vector<int> sizes{100'000, 1'000'000};
    int batch = 100;
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        if (arg.startsWith("--sizes=")) {
            // Sizes given on the command line replace the defaults instead of adding to them.
            sizes.clear();
            for (const QString &s : arg.mid(8).split(','))
                sizes.push_back(s.toInt());
        } else if (arg.startsWith("--batch=")) {
            batch = arg.mid(8).toInt();
        }
    }
    for (const int n : sizes)
        run_size(n, batch);
    return 0;
}
