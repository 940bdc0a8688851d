// rideze-catalogue-bench: how fast the main window turns a login answer into its server list.
// For catalogues of 100, 1,000 and 5,000 servers it measures parsing alone, then a main window
// showing "allopt": time to the first rows on screen, time to every row, and memory.
//   rideze-catalogue-bench [SIZES…]     (offscreen unless QT_QPA_PLATFORM is set)
// Each size runs in a fresh process (the program starts itself with --one SIZE), so memory an
// earlier window freed cannot hide a later one's growth. In it, a first window of six servers
// pays what any window costs once (skin images, fonts, style); the growth printed is that of
// a second window, with the list, over the first one's.
// Server addresses lie in 127.0.0.0/8, so the latency probe the list starts stays on loopback.
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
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

    QTextStream out(stdout);
    if (argc == 3 && QByteArray(argv[1]) == "--one") {
        const int n = QByteArray(argv[2]).toInt();
        struct Measured {
            double parseMs, firstMs, allMs;
            long rssGrowth;
        };
        auto measure = [&](int servers) {
            const QString answer = Catalogue(servers);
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
            (void)rows;
            // Let the loopback probes of the list finish before the window goes.
            while (!frame->Probes()->Idle()) {
                QApplication::processEvents(QEventLoop::AllEvents, 20);
            }
            delete frame;
            QApplication::processEvents();
            return Measured{parseMs, firstMs, allMs, rssGrowth};
        };
        // The first window, of the demo's size, pays the one-time costs.
        const Measured first = measure(6);
        const Measured m = measure(n);
        out << QStringLiteral("%1  %2  %3  %4  %5  %6  %7  %8\n")
                   .arg(n, 7)
                   .arg(m.parseMs, 8, 'f', 1)
                   .arg(m.firstMs, 13, 'f', 1)
                   .arg(m.allMs, 11, 'f', 1)
                   .arg(m.allMs * 1000.0 / n, 10, 'f', 1)
                   .arg(m.rssGrowth, 13)
                   .arg(first.rssGrowth, 17)
                   .arg(StatusKb("VmHWM:"), 11);
        return 0;
    }

    QList<int> sizes;
    for (int i = 1; i < argc; ++i) {
        sizes.append(QByteArray(argv[i]).toInt());
    }
    if (sizes.isEmpty()) {
        sizes = {100, 1000, 5000};
    }
    out << "servers  parse_ms  first_rows_ms  all_rows_ms  per_row_us  rss_growth_kb  "
           "first_window_kb  peak_rss_kb\n";
    out.flush();
    // Per-row time of the two largest lists: their ratio shows how the cost grows (1.0 is
    // linear); the smallest list is mostly the window's own start.
    double perRowBefore = 0;
    double perRowLargest = 0;
    for (const int n : sizes) {
        QProcess one;
        one.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        one.start(QCoreApplication::applicationFilePath(),
                  {QStringLiteral("--one"), QString::number(n)});
        if (!one.waitForFinished(600000) || one.exitCode() != 0) {
            std::fprintf(stderr, "the run of %d servers failed\n", n);
            return 1;
        }
        const QString line = QString::fromUtf8(one.readAllStandardOutput());
        out << line;
        out.flush();
        perRowBefore = perRowLargest;
        perRowLargest = line.simplified().split(u' ').value(4).toDouble();
    }
    if (perRowBefore > 0) {
        out << QStringLiteral("per-row time, largest list / the one before: %1\n")
                   .arg(perRowLargest / perRowBefore, 0, 'f', 2);
    }
    return 0;
}
