// rideze-skinpaint: draws the skin's generated images.
//
//   rideze-skinpaint OUTDIR                    writes every image at 1× and 2× into OUTDIR
//   rideze-skinpaint --sheet SHEET.png [--zoom N] [OUTDIR]
//                                              also writes a contact sheet for review, every
//                                              picture magnified N times (default 1)
//
// The load bars keep the ".gif" names the layouts ask for but hold PNG data: Qt cannot write
// GIF, and the client decodes images by their content, not their name. "bg.dll" is a PNG too.
#include <QDir>
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSaveFile>
#include <QStringList>
#include <QTextStream>
#include <algorithm>
#include <cstdio>
#include <memory>

#include "SkinImages.h"

namespace rideze::skinpaint {
namespace {

void Error(const QString& text) {
    QTextStream(stderr) << "rideze-skinpaint: " << text << "\n";
}

// Written whole or not at all: a build stopped half-way leaves no half image for the packer.
bool SavePng(const QImage& image, const QString& path) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || !image.save(&file, "PNG") || !file.commit()) {
        Error(QStringLiteral("cannot write %1").arg(path));
        return false;
    }
    return true;
}

bool WriteImages(const QString& dir) {
    if (!QDir().mkpath(dir)) {
        Error(QStringLiteral("cannot create %1").arg(dir));
        return false;
    }
    for (const SkinImage& image : SkinImages()) {
        for (const int scale : {1, 2}) {
            if (!SavePng(image.render(scale), QDir(dir).filePath(ScaledName(image.name, scale)))) {
                return false;
            }
        }
    }
    return true;
}

QImage Magnified(const QImage& image, int factor) {
    return image.scaled(image.size() * factor, Qt::IgnoreAspectRatio, Qt::FastTransformation);
}

// One cell of the sheet: pictures side by side above a caption.
struct Cell {
    QString caption;
    QList<QImage> pictures;
    QColor background = Qt::white;
};

// Every image at 2×, beside its 1× drawing magnified twice (how it looks on a plain screen);
// the tray icons once more on a dark panel; the window shadow at 1× and a magnified corner.
QImage ContactSheet(int zoom) {
    QList<Cell> cells;
    for (const SkinImage& image : SkinImages()) {
        const QImage one = image.render(1);
        const QImage two = image.render(2);
        if (image.name == QLatin1String("bg.dll")) {
            cells.append({QStringLiteral("bg@2x.dll corners, magnified 3x"),
                          {Magnified(two.copy(0, 0, 64, 64), 3),
                           Magnified(two.copy(two.width() - 64, two.height() - 64, 64, 64), 3)}});
            cells.append({QStringLiteral("bg.dll (1x)"), {one}});
            continue;
        }
        cells.append({image.name, {two, Magnified(one, 2)}});
        if (image.name.startsWith(QLatin1String("tray"))) {
            cells.append({image.name + QStringLiteral(" on a dark panel"),
                          {two, Magnified(one, 2)},
                          QColor(0x2B, 0x2E, 0x33)});
        }
    }

    if (zoom > 1) {
        for (Cell& cell : cells) {
            for (QImage& picture : cell.pictures) {
                if (picture.width() <= 256) {  // the whole window shadow stays as it is
                    picture = Magnified(picture, zoom);
                }
            }
        }
    }

    constexpr int kSheetWidth = 1400;
    constexpr int kPad = 14;
    constexpr int kGap = 10;
    constexpr int kCaption = 22;
    QFont font(QStringLiteral("Noto Sans CJK SC"));
    font.setPixelSize(12);
    const QFontMetrics metrics(font);

    // Flow the cells into rows, then paint.
    struct Placed {
        const Cell* cell;
        QRect rect;
    };
    QList<Placed> placed;
    int x = kPad;
    int y = kPad;
    int rowHeight = 0;
    for (const Cell& cell : cells) {
        int w = 0;
        int h = 0;
        for (const QImage& picture : cell.pictures) {
            w += picture.width() + kGap;
            h = std::max(h, picture.height());
        }
        w = std::max({w + kGap, metrics.horizontalAdvance(cell.caption) + 2 * kGap, 120});
        h += 2 * kGap + kCaption;
        if (x + w > kSheetWidth - kPad && x > kPad) {
            x = kPad;
            y += rowHeight + kPad;
            rowHeight = 0;
        }
        placed.append({&cell, QRect(x, y, w, h)});
        x += w + kPad;
        rowHeight = std::max(rowHeight, h);
    }

    QImage sheet(kSheetWidth, y + rowHeight + kPad, QImage::Format_ARGB32_Premultiplied);
    sheet.fill(Qt::white);
    QPainter p(&sheet);
    p.setFont(font);
    for (const Placed& item : placed) {
        p.fillRect(item.rect, item.cell->background);
        p.setPen(QColor(0xE3, 0xE6, 0xEA));
        p.drawRect(item.rect.adjusted(0, 0, -1, -1));
        int px = item.rect.left() + kGap;
        for (const QImage& picture : item.cell->pictures) {
            p.drawImage(px, item.rect.top() + kGap, picture);
            px += picture.width() + kGap;
        }
        p.setPen(item.cell->background == Qt::white ? QColor(0x66, 0x66, 0x66) : Qt::white);
        p.drawText(item.rect.adjusted(kGap, 0, -kGap, -4), Qt::AlignLeft | Qt::AlignBottom,
                   item.cell->caption);
    }
    return sheet;
}

int Run(int argc, char** argv) {
    QString outDir;
    QString sheetPath;
    int zoom = 1;
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        if (arg == QLatin1String("--sheet") && i + 1 < argc) {
            sheetPath = QString::fromLocal8Bit(argv[++i]);
        } else if (arg == QLatin1String("--zoom") && i + 1 < argc) {
            zoom = std::clamp(QString::fromLocal8Bit(argv[++i]).toInt(), 1, 8);
        } else if (!arg.startsWith(u'-') && outDir.isEmpty()) {
            outDir = arg;
        } else {
            outDir.clear();
            sheetPath.clear();
            break;
        }
    }
    if (outDir.isEmpty() && sheetPath.isEmpty()) {
        Error(QStringLiteral(
            "usage: rideze-skinpaint OUTDIR | --sheet SHEET.png [--zoom N] [OUTDIR]"));
        return 2;
    }
    if (!outDir.isEmpty() && !WriteImages(outDir)) {
        return 1;
    }
    if (!sheetPath.isEmpty()) {
        // Captions need fonts, and fonts need a GUI application; the images themselves do not.
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
            qputenv("QT_QPA_PLATFORM", "offscreen");
        }
        const QGuiApplication app(argc, argv);
        if (!SavePng(ContactSheet(zoom), sheetPath)) {
            return 1;
        }
    }
    return 0;
}

}  // namespace
}  // namespace rideze::skinpaint

int main(int argc, char** argv) {
    return rideze::skinpaint::Run(argc, argv);
}
