// rideze-catalogue-bench: how fast the main window turns a login answer into its server list.
// For catalogues of 100, 1,000 and 5,000 servers it measures parsing alone, then a main window
// showing "allopt": time to the first rows on screen, time to every row, and memory.
//   rideze-catalogue-bench [SIZES…]     (offscreen unless QT_QPA_PLATFORM is set)
// Server addresses lie in 127.0.0.0/8, so the latency probe the list starts stays on loopback.
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTextStream>
#include <cstdio>

#include "core/AppContext.h"
#include "core/Catalogue.h"
#include "core/Language.h"
#include "core/LatencyProbe.h"
#include "core/Workspace.h"
#include "platform/Platform.h"
#include "ui/main/MainWindow.h"
#include "ui/toolkit/SkinArchive.h"
#include "ui/toolkit/UIList.h"
#include "ui/toolkit/UITestHooks.h"

namespace {

using namespace rideze;

// Whole kilobytes of a "Name:   N kB" line of /proc/self/status.
long StatusKb(const char* name) {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith(name)) {
            return line.mid(static_cast<qsizetype>(qstrlen(name)))
                .trimmed()
                .split(' ')
                .value(0)
                .toLong();
        }
    }
    return -1;
}

QString Catalogue(int servers) {
    static const char* const areas[] = {"美国", "日本",     "香港",     "台湾",
                                        "韩国", "中国电信", "欧洲德国", "新加坡"};
    QStringList records;
    records.reserve(servers);
    for (int i = 0; i < servers; ++i) {
        records.append(QStringLiteral("area,%1|nasname,Server %2|IP,127.%3.%4.%5|info,Line %2 "
                                      "backbone|allow,1|onlineusers,%6|maxusers,200|connect_type,"
                                      "OVPN-UDP=1194#OVPN-TCP=443-450#PPTP=1723")
                           .arg(QString::fromUtf8(areas[i % 8]))
                           .arg(i)
                           .arg(1 + i / 65536)
                           .arg((i / 256) % 256)
                           .arg(1 + i % 250)
                           .arg(i % 230));
    }
    return QStringLiteral("yes|0000srvtype,vip|days,30_") + records.join(u';');
}

double Ms(const QElapsedTimer& t) {
    return static_cast<double>(t.nsecsElapsed()) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    // The user's folders in a temporary home, so that the user's own version file and log
    // stay out of the measurement.
    const QTemporaryDir home;
    PlatformServices userFolders;
    userFolders.paths.configDir = home.filePath(QStringLiteral("config"));
    userFolders.paths.stateDir = home.filePath(QStringLiteral("state"));
    userFolders.paths.runtimeDir = home.filePath(QStringLiteral("run"));
    const PlatformOverride homeScope(userFolders);
    SetAppDir(ExecutableDir());
    if (!Skin().Open(AppDir() + QStringLiteral("skin.dll"))) {
        std::fprintf(stderr, "cannot open skin.dll beside the program\n");
        return 1;
    }
    SelectLanguage(QStringLiteral("eng"));
    LoadLanguageTable();
    AppContext context;
    test::WebNavigationRecorder panes;  // the web panes load nothing

    QList<int> sizes;
    for (int i = 1; i < argc; ++i) {
        sizes.append(QByteArray(argv[i]).toInt());
    }
    if (sizes.isEmpty()) {
        sizes = {100, 1000, 5000};
    }
    QTextStream out(stdout);
    out << "servers  parse_ms  first_rows_ms  all_rows_ms  per_row_us  rss_growth_kb\n";
    // Per-row time of the two largest lists: their ratio shows how the cost grows (1.0 is
    // linear); the smallest list is mostly the window's own start.
    double perRowBefore = 0;
    double perRowLargest = 0;
    for (const int n : sizes) {
        const QString answer = Catalogue(n);

        QElapsedTimer parse;
        parse.start();
        const ServerCatalogue catalogue = ParseCatalogue(answer);
        const RegionRows rows = DescribeRegion(catalogue.buckets[0], QString());
        const double parseMs = Ms(parse);

        const long rssBefore = StatusKb("VmRSS:");
        test::ModalResponder::Answer(1);  // no version file: its box
        QElapsedTimer shown;
        shown.start();
        auto* frame = new MainWindow(context, answer, QString());
        frame->Open();
        frame->ShowWindow(true);
        auto* list = dynamic_cast<CListUI*>(frame->Find(QStringLiteral("serverlist")));
        while (list->GetCount() == 0) {
            QApplication::processEvents();
        }
        QApplication::processEvents();  // the first rows painted
        const double firstMs = Ms(shown);
        while (!frame->RowsComplete()) {
            QApplication::processEvents();
        }
        QApplication::processEvents();
        const double allMs = Ms(shown);
        const long rssGrowth = StatusKb("VmRSS:") - rssBefore;
        const double perRowUs = allMs * 1000.0 / n;
        perRowBefore = perRowLargest;
        perRowLargest = perRowUs;
        out << QStringLiteral("%1  %2  %3  %4  %5  %6\n")
                   .arg(n, 7)
                   .arg(parseMs, 8, 'f', 1)
                   .arg(firstMs, 13, 'f', 1)
                   .arg(allMs, 11, 'f', 1)
                   .arg(perRowUs, 10, 'f', 1)
                   .arg(rssGrowth, 13);
        out.flush();
        (void)rows;

        // Let the loopback probes of the list finish before the window goes.
        while (!frame->Probes()->Idle()) {
            QApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        delete frame;
        QApplication::processEvents();
    }
    if (perRowBefore > 0) {
        out << QStringLiteral("per-row time, largest list / the one before: %1\n")
                   .arg(perRowLargest / perRowBefore, 0, 'f', 2);
    }
    out << QStringLiteral("peak rss: %1 kB\n").arg(StatusKb("VmHWM:"));
    return 0;
}
