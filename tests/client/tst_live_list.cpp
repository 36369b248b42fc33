// Changes made elsewhere, put into the list as they come: the table patch, the sorted and
// filtered view over it (checked against a view built afresh on the result), the feed's quiet
// retries, and the window that keeps its selection, scroll position and count through them.

#include "account_peer.h"
#include "common/change_feed.h"
#include "components/main_interface.h"
#include "test_main.h"

#include "fluent/message_box.h"
#include "fluent/motion.h"
#include "fluent/theme.h"

#include <QItemSelectionModel>
#include <QScrollBar>
#include <QSignalSpy>
#include <QThread>
#include <QtTest>

using namespace accounttest;

namespace {

// Builds one row with the keys that RecordTable::from_variants and patch_table are given here. The
// shared default date makes all rows tie in the time column unless a test passes its own.
QVariantMap record(const QString &id, const QString &name, int safe, qint64 revision,
                   const QString &date = QStringLiteral("2026-03-01T12:00:00Z")) {
    return {{"ID", id},           {"NAME", name},        {"SAFE", safe},
            {"NOTES", QString()}, {"UPDATE_DATE", date}, {"REVISION", revision}};
}

// A removal carries only the ID, its revision and the deleted flag, so nothing that handles it can
// count on a name or mark being there.
QVariantMap removal(const QString &id, qint64 revision) {
    return {{"ID", id}, {"REVISION", revision}, {"deleted", true}};
}

// Ties on name and mark, so that the order among equals is tested too.
QVariantList base_records() {
    // Revisions run from 1 to 8 in table order, so a change at 10 or above is newer than any row
    // here. The name 甲 is shared by k, h and e, 乙 by c and m, 丙 by a and j.
    return {record("k", "甲", 1, 1), record("c", "乙", 0, 2), record("h", "甲", 2, 3),
            record("a", "丙", 1, 4), record("m", "乙", 3, 5), record("e", "甲", 1, 6),
            record("b", "丁", 2, 7), record("j", "丙", 1, 8)};
}

// The IDs in table order. patch() uses them to tell a changed row that was already there from one
// the patch had to append.
QStringList base_ids() {
    QStringList ids;
    for (const QVariant &r : base_records()) {
        ids << r.toMap().value("ID").toString();
    }
    return ids;
}

// A list page's models over one table, with a sort, pills and a search set.
struct View {
    ExtensionsDataTable model;
    SafeFilterProxyModel proxy;

    // A column of -1 leaves the rows in the table's own order. Marks, search text and sort are all
    // set after the source model, so the view goes through the same set-up whether it is later
    // patched or built afresh for comparison.
    View(RecordTableRef table, int column, Qt::SortOrder order, const QList<int> &marks,
         const QString &search) {
        model.update_table(std::move(table));
        proxy.setSourceModel(&model);
        proxy.set_accepted_status(marks);
        proxy.set_search_text(search);
        proxy.sort(column, order);
    }

    // Reads the IDs through the proxy, so the result holds only the rows that pass the filter, in
    // the order shown. Comparing two such lists checks filter and sort at once.
    QStringList ids() const {
        QStringList out;
        for (int row = 0; row < proxy.rowCount(); ++row) {
            out << proxy.index(row, id_column).data().toString();
        }
        return out;
    }
};

} // namespace

// Qt Test runs initTestCase() first and then the other private slots, with patch() called once for
// each row that patch_data() adds.
class TestLiveList : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        // With motion off and one fixed theme, the window tests don't depend on animation timing
        // or on the theme of the desktop they run on.
        fluent::motion::setEnabled(false);
        fluent::setTheme(fluent::ThemeMode::Light);
    }

    // Each row gives the changes, the view's settings and the expected IDs. Removed IDs are listed
    // in the order of the base table, changed ones in the order of the patched table, where new
    // entries come after the old rows.
    void patch_data() {
        QTest::addColumn<QVariantList>("changes");
        QTest::addColumn<int>("column");
        QTest::addColumn<int>("order");
        QTest::addColumn<QList<int>>("marks");
        QTest::addColumn<QString>("search");
        QTest::addColumn<QStringList>("removed");
        QTest::addColumn<QStringList>("changed");

        const QList<int> all{0, 1, 2, 3};
        const QVariantList rename{record("h", "丁", 2, 10)};
        QTest::newRow("rename moves the row, by name")
            << rename << 1 << int(Qt::AscendingOrder) << all << "" << QStringList()
            << QStringList{"h"};
        QTest::newRow("rename, by name descending")
            << rename << 1 << int(Qt::DescendingOrder) << all << "" << QStringList()
            << QStringList{"h"};
        // b joins k, h and e under 甲, so its place is decided only by the order among equals,
        // which must match that of a fresh view.
        QTest::newRow("rename into a tie")
            << QVariantList{record("b", "甲", 2, 10)} << 1 << int(Qt::AscendingOrder) << all << ""
            << QStringList() << QStringList{"b"};
        QTest::newRow("unsorted list order")
            << QVariantList{record("c", "新", 0, 10), record("z", "新的", 1, 11)} << -1
            << int(Qt::AscendingOrder) << all << "" << QStringList() << QStringList{"c", "z"};
        QTest::newRow("new entries and a removal, by ID")
            << QVariantList{record("d", "戊", 1, 10), removal("a", 11), record("l", "甲", 0, 12)}
            << 0 << int(Qt::DescendingOrder) << all << "" << QStringList{"a"}
            << QStringList{"d", "l"};
        // With pills 1 and 2, k goes from mark 1 to 0 and leaves the view, while c goes from 0 to
        // 1 and enters it. Both still count as changed, as the patch knows nothing of the filter.
        QTest::newRow("mark changes under the pills")
            << QVariantList{record("k", "甲", 0, 10), record("c", "乙", 1, 11)} << 2
            << int(Qt::AscendingOrder) << QList<int>{1, 2} << "" << QStringList()
            << QStringList{"k", "c"};
        // e gets an earlier date than the shared default, and f a text that is no date, so sorting
        // must also place a value it can't read as a time.
        QTest::newRow("time column")
            << QVariantList{record("e", "甲", 1, 10, "2026-01-01T00:00:00Z"),
                            record("f", "己", 1, 11, "not a time")}
            << 3 << int(Qt::AscendingOrder) << all << "" << QStringList() << QStringList{"e", "f"};
        QTest::newRow("search finds the new name and loses the old")
            << QVariantList{record("m", "丙", 3, 10), record("j", "乙", 1, 11)} << 1
            << int(Qt::AscendingOrder) << all << "丙" << QStringList() << QStringList{"m", "j"};
        // No base row matches "api", so the view starts empty and gains both rows: full-width
        // letters and mixed case must match the plain lower-case search. The removed c was hidden
        // all along.
        QTest::newRow("search folds the new texts")
            << QVariantList{record("k", "ＡＰＩ 工具", 1, 10), removal("c", 11),
                            record("y", "Api", 2, 12)}
            << 1 << int(Qt::AscendingOrder) << all << "api" << QStringList{"c"}
            << QStringList{"k", "y"};
        // k is the first base row and j the last, so the removed rows lie at both ends of the
        // table. The unknown ID "nobody" must not turn up among the removals.
        QTest::newRow("removals before and after others")
            << QVariantList{removal("k", 10), removal("j", 11), removal("nobody", 12)} << 1
            << int(Qt::AscendingOrder) << all << "" << QStringList{"k", "j"} << QStringList();
        // Both revisions equal the ones already held, 1 for k and 2 for c: a change must be newer
        // than the row to count, and an equal revision is ignored.
        QTest::newRow("stale changes change nothing")
            << QVariantList{record("k", "旧", 1, 1), removal("c", 2)} << 1
            << int(Qt::AscendingOrder) << all << "" << QStringList() << QStringList();
        // z comes twice but gives one appended row, with revision 11. a is changed and then
        // removed, so it is listed as removed only. The size stays 8 - 1 + 1 = 8.
        QTest::newRow("the last change of an ID wins")
            << QVariantList{record("z", "先", 1, 10), record("z", "后", 2, 11),
                            record("a", "改", 1, 12), removal("a", 13)}
            << 1 << int(Qt::AscendingOrder) << all << "" << QStringList{"a"} << QStringList{"z"};
    }

    // The view after a patch shows what a view built afresh on the patched table shows, and
    // the rows that stay keep their selection.
    void patch() {
        QFETCH(QVariantList, changes);
        QFETCH(int, column);
        QFETCH(int, order);
        QFETCH(QList<int>, marks);
        QFETCH(QString, search);
        QFETCH(QStringList, removed);
        QFETCH(QStringList, changed);

        const RecordTableRef base = RecordTable::from_variants(base_records());
        View view(base, column, Qt::SortOrder(order), marks, search);
        QItemSelectionModel selection(&view.proxy);
        const QStringList before = view.ids();
        // Everything shown is selected before the patch, so that any row that stays but loses its
        // selection is noticed, as is a new row that wrongly gains one.
        for (int row = 0; row < view.proxy.rowCount(); ++row) {
            selection.select(view.proxy.index(row, 0),
                             QItemSelectionModel::Select | QItemSelectionModel::Rows);
        }

        const TablePatch patch = patch_table(base, changes, 20);
        QStringList removed_ids;
        // Removed rows are numbered in the base table, since the patched one no longer has them;
        // changed rows below are numbered in the patched table.
        for (const int row : patch.removed) {
            removed_ids << base->display(row, id_column).toString();
        }
        QStringList changed_ids;
        for (const int row : patch.changed) {
            changed_ids << patch.table->display(row, id_column).toString();
        }
        QCOMPARE(removed_ids, removed);
        QCOMPARE(changed_ids, changed);
        // Only changed IDs unknown to the base add rows. For d and l new and a removed, the size
        // is 8 - 1 + 2 = 9.
        int appended = 0;
        for (const QString &id : changed) {
            appended += base_ids().contains(id) ? 0 : 1;
        }
        QCOMPARE(patch.table->size(), base->size() - int(removed.size()) + appended);
        for (const int row : patch.changed) {
            const QString id = patch.table->display(row, id_column).toString();
            QVariant last;
            // Keeps the revision of the last entry for this ID, so with z at 10 and then 11 the
            // patched row must hold 11.
            for (const QVariant &c : changes) {
                if (c.toMap().value("ID").toString() == id) {
                    last = c.toMap().value("REVISION");
                }
            }
            QCOMPARE(patch.table->record(row).value("REVISION"), last);
        }

        QVERIFY(view.model.apply_patch(patch));
        const View fresh(patch.table, column, Qt::SortOrder(order), marks, search);
        QCOMPARE(view.ids(), fresh.ids());

        // Every row shown before was selected: those still shown still are, new ones are not.
        QStringList selected;
        for (const QModelIndex &index : selection.selectedRows()) {
            selected << index.data().toString();
        }
        QStringList kept;
        for (const QString &id : view.ids()) {
            if (before.contains(id)) {
                kept << id;
            }
        }
        // The selection model promises no order for its rows, so both lists are sorted before they
        // are compared.
        selected.sort();
        kept.sort();
        QCOMPARE(selected, kept);
        // Lit rows are counted in the source model, so a changed row hidden by the pills or the
        // search counts too.
        QCOMPARE(view.model.lit_rows().size(), changed.size());

        // A patch for a table no longer held changes nothing.
        if (!patch.empty()) {
            // The model now holds the patched table, no longer the patch's base, so the same patch
            // must be refused. An empty patch is left out of this check.
            QVERIFY(!view.model.apply_patch(patch));
        }
    }

    // Failures stay quiet and the waits between tries grow; then the feed goes on.
    void feed_retries_with_growing_waits() {
        TestPeer peer;
        for (int i = 0; i < 3; ++i) {
            peer.push_reply(Reply::json(503, R"({"detail":"忙"})"));
        }
        peer.push_reply(Reply::json(
            200, R"({"revision":8,"more":false,"changes":[{"ID":"a","NAME":"新","SAFE":1,)"
                 R"("UPDATE_DATE":"2026-01-01T00:00:00Z","NOTES":"","REVISION":8}]})"));
        peer.push_reply(Reply::stalled()); // the next request waits, as a quiet register's does
        ChangeFeed::Options options;
        // The cast assigns just the HttpSession part of the options; base_url is then copied
        // separately.
        static_cast<HttpSession::Options &>(options) = windowtest::options_for(peer);
        options.base_url = windowtest::options_for(peer).base_url;
        // A short first wait keeps the test quick: the three waits of 20, 40 and 80 ms add up to
        // 140 ms.
        options.first_retry = std::chrono::milliseconds(20);
        QThread thread;
        // The feed has no parent, as Qt can't move a child object to another thread. Declared
        // after the thread, it is also destroyed before it.
        ChangeFeed feed(options);
        feed.moveToThread(&thread);
        QSignalSpy broken(&feed, &ChangeFeed::broken);
        QSignalSpy patched(&feed, &ChangeFeed::patched);
        thread.start();
        const RecordTableRef table =
            RecordTable::from_variants({record("a", "旧", 1, 3), record("b", "乙", 1, 4)});
        // Queued, so that follow() runs in the feed's thread. The captured table is a local of
        // this test and outlives the call, as the thread is waited for below.
        QMetaObject::invokeMethod(
            &feed, [&] { feed.follow(table, 7); }, Qt::QueuedConnection);
        QTRY_COMPARE_WITH_TIMEOUT(patched.size(), 1, kTimeout);
        QCOMPARE(broken.size(), 3);
        QCOMPARE(broken[0][1].toInt(), 20);
        QCOMPARE(broken[1][1].toInt(), 40);
        QCOMPARE(broken[2][1].toInt(), 80);
        const auto patch = patched[0][0].value<TablePatch>();
        QCOMPARE(patch.base, table);
        QCOMPARE(patch.revision, 8);
        QCOMPARE(patch.table->display(0, 1).toString(), QStringLiteral("新"));
        QTRY_COMPARE_WITH_TIMEOUT(peer.request_count(), std::size_t(5), kTimeout);
        const std::vector<RecordedRequest> sent = peer.requests();
        // The first request asks from the revision given to follow(), the fifth from the revision
        // 8 that the successful reply brought.
        QCOMPARE(sent[0].target, base + "/changes?since=7&wait=25");
        QCOMPARE(sent[4].target, base + "/changes?since=8&wait=25");
        // The last request is still stalled. A queued call runs only when the feed's thread is
        // back in its event loop, so interrupt() is called directly from here, ahead of the queued
        // stop.
        feed.interrupt();
        QMetaObject::invokeMethod(
            &feed,
            [&] {
                feed.stop();
                thread.quit();
            },
            Qt::QueuedConnection);
        QVERIFY(thread.wait(kTimeout));
        // Released only after the thread has ended, so the feed must have stopped through the
        // interrupt and not because a reply came.
        peer.release_stalled();
    }

    // Others' changes come into the window without a reload: the selection, the scroll
    // position and the sort stay, the count follows, the changed row is lit, and a refresh
    // afterwards is answered "unchanged".
    void window_follows_changes() {
        Scene scene(true);
        for (int i = 0; i < 60; ++i) {
            // The number is padded to two digits, 5 giving x05, so that sorting the IDs as text
            // follows the numbers. With the scene's own two records this makes 62 rows.
            scene.service.records[QStringLiteral("x%1").arg(i, 2, 10, QLatin1Char('0'))] = {
                QStringLiteral("插件%1").arg(i), 1, {}, 3};
        }
        scene.open();
        QTRY_COMPARE_WITH_TIMEOUT(scene.page()->ext_model->rowCount(), 62, kTimeout);
        QTRY_VERIFY_WITH_TIMEOUT(!scene.feed().empty(), kTimeout); // the feed waits
        QTableView *view = scene.page()->tbv_m;
        scene.select("x30");
        view->scrollTo(scene.index_of("x30"), QAbstractItemView::PositionAtTop);
        const int scrolled = view->verticalScrollBar()->value();
        // At position 0 the later comparison would pass even if the view had jumped back to the
        // top.
        QVERIFY(scrolled > 0);
        const std::size_t lists = scene.sent("GET").size();

        // The new entry and x05 both sort below x30 in the descending list, so an unchanged scroll
        // value also means the same rows at the top. One added and one removed leave the count at
        // 62.
        scene.service.change_meanwhile("x40", QStringLiteral("改过的名字"));
        scene.service.add_meanwhile("new", {QStringLiteral("新插件"), 1, {}, 0});
        scene.service.remove_meanwhile("x05");
        // The changes may arrive in one patch or in several, so each is waited for on its own,
        // with its index looked up afresh every time.
        QTRY_VERIFY_WITH_TIMEOUT(!scene.index_of("x05").isValid(), kTimeout);
        QTRY_VERIFY_WITH_TIMEOUT(scene.index_of("new").isValid(), kTimeout);
        QTRY_COMPARE_WITH_TIMEOUT(windowtest::index_of(view->model(), "x40", 1).data().toString(),
                                  QStringLiteral("改过的名字"), kTimeout);

        QCOMPARE(scene.sent("GET").size(), lists); // no reload
        QCOMPARE(view->selectionModel()->selectedRows().size(), 1);
        QCOMPARE(view->selectionModel()->selectedRows().first().data().toString(),
                 QStringLiteral("x30"));
        QCOMPARE(view->verticalScrollBar()->value(), scrolled);
        QCOMPARE(scene.page()->lbl_count->text(), QStringLiteral("显示 62 / 共 62 个插件"));
        // Sorted by ID, descending, as the view starts: the new entry sits where it belongs.
        QCOMPARE(scene.index_of("new").row(), scene.index_of("x00").row() + 1);
        QVERIFY(scene.index_of("x40").data(Qt::BackgroundRole).isValid());
        QVERIFY(!scene.index_of("x41").data(Qt::BackgroundRole).isValid());
        QVERIFY(windowtest::shown<fluent::MessageBox>(scene.window.get()).isEmpty());

        // The list stands at the register's revision: a refresh replaces no rows.
        const RecordTable *held = &scene.page()->ext_model->table();
        scene.served();
        // The tag is the revision in quotes. It matches only if the patches moved the list's own
        // revision along with its rows.
        QCOMPARE(scene.sent("GET").back().header("If-None-Match"),
                 "\"" + std::to_string(scene.service.revision) + "\"");
        QCOMPARE(&scene.page()->ext_model->table(), held);
    }

    // A feed that breaks says nothing, tries again and goes on.
    void window_feed_breaks_quietly() {
        Scene scene(true);
        {
            // The lock has a scope of its own, so it is released before the window opens and
            // starts sending requests to the service.
            std::lock_guard lock(scene.service.mutex);
            scene.service.feed_failures = 2;
        }
        scene.open();
        QTRY_COMPARE_WITH_TIMEOUT(scene.page()->ext_model->rowCount(), 2, kTimeout);
        // Made after the list has loaded, so the new name can reach the window only through the
        // feed.
        scene.service.change_meanwhile("a", QStringLiteral("改了"));
        QTRY_COMPARE_WITH_TIMEOUT(scene.index_of("a").siblingAtColumn(1).data().toString(),
                                  QStringLiteral("改了"), kTimeout);
        // Two failed requests and the one that brought the change make three; the feed may already
        // be waiting on another, hence no exact count.
        QVERIFY(scene.feed().size() >= 3);
        QVERIFY(windowtest::shown<fluent::MessageBox>(scene.window.get()).isEmpty());
        // Counts full list requests only. The one expected is the first load, so neither failure
        // made the window fetch the whole list again.
        int lists = 0;
        for (const RecordedRequest &r : scene.sent("GET")) {
            lists += r.target == base + "/query_all";
        }
        QCOMPARE(lists, 1);
    }
};

BRENMOOR_TEST_MAIN(TestLiveList)
#include "tst_live_list.moc"
