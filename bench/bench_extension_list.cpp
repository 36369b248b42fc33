// How the list page's model and proxy cope with large registers: loading a full list
// (one reset, filter, default sort), re-sorting by each kind of column, toggling a pill, and
// the time conversion behind the date column.
#include "common/utils.h"
#include "components/main_interface.h"

#include <QApplication>
#include <QRandomGenerator>

#include <benchmark/benchmark.h>

namespace {

QVariantList make_records(int n) {
    QRandomGenerator rng(42);
    QVariantList list;
    list.reserve(n);
    for (int i = 0; i < n; ++i) {
        const auto pad = [](int v) {
            return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0'));
        };
        list.append(QVariantMap{
            {"ID", QStringLiteral("com.example.plugin-%1").arg(rng.bounded(1'000'000'000))},
            {"NAME", QStringLiteral("插件 %1").arg(rng.bounded(100'000))},
            {"SAFE", qlonglong(SAFE[rng.bounded(4)])},
            {"UPDATE_DATE",
             QStringLiteral("20%1-%2-%3T%4:%5:%6")
                 .arg(pad(10 + rng.bounded(16)), pad(1 + rng.bounded(12)), pad(1 + rng.bounded(28)),
                      pad(rng.bounded(24)), pad(rng.bounded(60)), pad(rng.bounded(60)))},
            {"NOTES", QStringLiteral("备注 %1").arg(i)},
        });
    }
    return list;
}

struct Page {
    ExtensionsDataTable model;
    SafeFilterProxyModel proxy;
    Page() {
        proxy.setSourceModel(&model);
        proxy.set_accepted_status(SAFE);
        proxy.sort(0, Qt::DescendingOrder); // the view's default indicator
    }
};

void BM_LoadFilterSort(benchmark::State &state) {
    const QVariantList records = make_records(int(state.range(0)));
    Page page;
    for (auto _ : state) {
        page.model.update_data(records);
        benchmark::DoNotOptimize(page.proxy.rowCount());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LoadFilterSort)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_SortByColumn(benchmark::State &state) {
    Page page;
    page.model.update_data(make_records(100'000));
    const int column = int(state.range(0));
    bool ascending = true;
    for (auto _ : state) {
        page.proxy.sort(column, ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
        ascending = !ascending;
    }
}
BENCHMARK(BM_SortByColumn)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

void BM_TogglePill(benchmark::State &state) {
    Page page;
    page.model.update_data(make_records(100'000));
    bool all = false;
    for (auto _ : state) {
        page.proxy.set_accepted_status(all ? SAFE : QList<int>{1, 0, -1});
        all = !all;
    }
}
BENCHMARK(BM_TogglePill)->Unit(benchmark::kMillisecond);

void BM_Iso2Custom(benchmark::State &state) {
    const QString times[] = {
        QStringLiteral("2025-10-19T12:00:00"), QStringLiteral("2025-03-09T06:59:59.123456Z"),
        QStringLiteral("2025-07-04T16:20:00+08:00"), QStringLiteral("2025-10-19")};
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ExtensionsDataTable::iso2custom(times[i++ % 4]));
    }
}
BENCHMARK(BM_Iso2Custom);

} // namespace

int main(int argc, char **argv) {
    QApplication app(argc, argv); // the model hands out the layer's icons
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
