// The skin.dll of this build: every picture the client asks for by name is there, at the size
// and with the transparency the windows rely on.
#include <gtest/gtest.h>

#include <QImage>

#include "support/AppFixture.h"
#include "ui/toolkit/SkinArchive.h"

namespace rideze {
namespace {

// Checks the skin archive the build produced, opening it once per test and reading pictures either
// as stored or through the scaled Image lookup. Stored decodes one raw entry with no @2x
// substitution, so it checks exactly one file. Image(name, 2) checks what a window on a 2× screen
// receives. The tests cover the server-list flags, every generated image at both scales, the tray
// icon colours, the window shadow band and the load bars' order from green to red.
class BuiltSkinTest : public test::AppFixture {
protected:
    // ASSERT in SetUp skips the test body, so a built skin that cannot be opened fails each test
    // once instead of causing a cascade of size mismatches.
    void SetUp() override { ASSERT_TRUE(skin_.Open(QStringLiteral(RIDEZE_BUILT_SKIN))); }

    // The file `name` decoded as it is stored (no @2x substitution).
    QImage Stored(const QString& name) const {
        const auto bytes = skin_.Read(name);
        // A name that is not in the archive gives an empty optional and so a null image, which
        // fails any expected size.
        return bytes ? QImage::fromData(*bytes) : QImage();
    }

    SkinArchive skin_;
};

TEST_F(BuiltSkinTest, HoldsAFlagForEveryAreaOfTheServerList) {
    const char* const flags[] = {
        "hongkong.png", "jpa.png",    "korea.png",    "usa.png",  "uk.png",     "taiwan.png",
        "cha.png",      "unicom.png", "澳大利亚.png", "德国.png", "俄罗斯.png", "法国.png",
        "菲律宾.png",   "荷兰.png",   "马来西亚.png", "泰国.png", "新加坡.png", "unknown.png"};
    for (const char* name : flags) {
        // Goes through Image rather than Stored, so the lookup the server list uses is the one
        // checked; the Chinese names are passed as UTF-8 to cover entry names that are not ASCII.
        const QImage flag = skin_.Image(QString::fromUtf8(name));
        EXPECT_EQ(flag.width(), 16) << name;
        EXPECT_GE(flag.height(), 11) << name;  // 16 × 11 flags; the globe fills the 16 × 12 cell
        EXPECT_LE(flag.height(), 12) << name;
    }
}

TEST_F(BuiltSkinTest, HoldsEveryGeneratedImageAtBothScales) {
    struct Expected {
        const char* name;
        const char* name2x;
        QSize size;
    };
    // Each image is listed with its 1× size, and its @2x file must be exactly double: switch_off
    // is 32 × 18, so switch_off@2x is 64 × 36. bg.dll is an image stored under a .dll name.
    const Expected images[] = {
        {"logo.png", "logo@2x.png", {24, 24}},
        {"logo_big.png", "logo_big@2x.png", {64, 64}},
        {"tray111_16.png", "tray111_16@2x.png", {16, 16}},
        {"tray111_22.png", "tray111_22@2x.png", {22, 22}},
        {"tray111_32.png", "tray111_32@2x.png", {32, 32}},
        {"tray111_48.png", "tray111_48@2x.png", {48, 48}},
        {"tray119_16.png", "tray119_16@2x.png", {16, 16}},
        {"tray119_22.png", "tray119_22@2x.png", {22, 22}},
        {"tray119_32.png", "tray119_32@2x.png", {32, 32}},
        {"tray119_48.png", "tray119_48@2x.png", {48, 48}},
        {"jdt0.gif", "jdt0@2x.gif", {50, 6}},
        {"jdt1.gif", "jdt1@2x.gif", {50, 6}},
        {"jdt2.gif", "jdt2@2x.gif", {50, 6}},
        {"jdt3.gif", "jdt3@2x.gif", {50, 6}},
        {"jdt4.gif", "jdt4@2x.gif", {50, 6}},
        {"unknown.png", "unknown@2x.png", {16, 12}},
        {"btn_close.png", "btn_close@2x.png", {16, 16}},
        {"btn_close_hot.png", "btn_close_hot@2x.png", {16, 16}},
        {"btn_min.png", "btn_min@2x.png", {16, 16}},
        {"btn_min_hot.png", "btn_min_hot@2x.png", {16, 16}},
        {"check_off.png", "check_off@2x.png", {16, 16}},
        {"check_on.png", "check_on@2x.png", {16, 16}},
        {"check_off_hot.png", "check_off_hot@2x.png", {16, 16}},
        {"radio_off.png", "radio_off@2x.png", {16, 16}},
        {"radio_on.png", "radio_on@2x.png", {16, 16}},
        {"radio_off_hot.png", "radio_off_hot@2x.png", {16, 16}},
        {"switch_off.png", "switch_off@2x.png", {32, 18}},
        {"switch_on.png", "switch_on@2x.png", {32, 18}},
        {"icon_user.png", "icon_user@2x.png", {16, 16}},
        {"icon_lock.png", "icon_lock@2x.png", {16, 16}},
        {"arrow_up.png", "arrow_up@2x.png", {10, 6}},
        {"bg.dll", "bg@2x.dll", {816, 588}},
    };
    for (const Expected& e : images) {
        const QString name = QString::fromUtf8(e.name);
        EXPECT_EQ(Stored(name).size(), e.size) << e.name;
        EXPECT_EQ(Stored(QString::fromUtf8(e.name2x)).size(), e.size * 2) << e.name2x;
        // What a window on a 2× screen gets.
        const QImage sharp = skin_.Image(name, 2);
        EXPECT_EQ(sharp.size(), e.size * 2) << e.name;
        // deviceIndependentSize divides by the device pixel ratio, so a 2× image marked with ratio
        // 2 lays out at the 1× size; an image that lacks the ratio would come out double.
        EXPECT_EQ(sharp.deviceIndependentSize().toSize(), e.size) << e.name;
        // Something was drawn.
        const QImage image = Stored(name).convertToFormat(QImage::Format_ARGB32);
        int opaque = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                opaque += qAlpha(image.pixel(x, y)) > 0 ? 1 : 0;
            }
        }
        // At least one pixel must have nonzero alpha; a fully transparent picture decodes at the
        // right size but draws nothing.
        EXPECT_GT(opaque, 0) << e.name;
    }
}

TEST_F(BuiltSkinTest, TrayIconsAreTheMarkOnTransparentCornersGreyWhenIdleGreenWhenConnected) {
    for (const int size : {16, 22, 32, 48}) {
        for (const int scale : {1, 2}) {
            for (const bool connected : {false, true}) {
                const QString name = QStringLiteral("tray%1_%2%3.png")
                                         .arg(connected ? 119 : 111)
                                         .arg(size)
                                         .arg(scale == 2 ? QStringLiteral("@2x") : QString());
                SCOPED_TRACE(name.toStdString());
                const QImage icon = Stored(name).convertToFormat(QImage::Format_ARGB32);
                // n is the stored pixel side, so size 48 at scale 2 gives 96.
                const int n = size * scale;
                ASSERT_EQ(icon.size(), QSize(n, n));
                for (const QPoint corner :
                     {QPoint(0, 0), QPoint(n - 1, 0), QPoint(0, n - 1), QPoint(n - 1, n - 1)}) {
                    // All four corner pixels must be fully transparent, so the mark sits on a
                    // transparent background in the tray.
                    EXPECT_EQ(qAlpha(icon.pixel(corner)), 0);
                }
                // The shield's face, left of the road.
                const QColor face = icon.pixelColor(n * 3 / 10, n * 9 / 20);
                EXPECT_EQ(face.alpha(), 255);
                if (connected) {
                    // Connected means green leads both red and blue by more than 40; idle means
                    // all three channels are within 16 of each other, which is a grey.
                    EXPECT_GT(face.green(), face.red() + 40);
                    EXPECT_GT(face.green(), face.blue() + 40);
                } else {
                    EXPECT_NEAR(face.red(), face.green(), 16);
                    EXPECT_NEAR(face.green(), face.blue(), 16);
                }
            }
        }
    }
}

TEST_F(BuiltSkinTest, WindowShadowIsABandAroundATransparentWindow) {
    for (const int scale : {1, 2}) {
        SCOPED_TRACE(scale);
        const QImage bg =
            Stored(scale == 1 ? QStringLiteral("bg.dll") : QStringLiteral("bg@2x.dll"))
                .convertToFormat(QImage::Format_ARGB32);
        // 816 × 588 at 1×; the band m is 8 pixels wide, or 16 at 2×.
        const int w = 816 * scale;
        const int h = 588 * scale;
        const int m = 8 * scale;
        ASSERT_EQ(bg.size(), QSize(w, h));
        EXPECT_TRUE(bg.hasAlphaChannel());
        // Where the window is: the centre and just inside each edge.
        for (const QPoint p : {QPoint(w / 2, h / 2), QPoint(m, h / 2), QPoint(w - m - 1, h / 2),
                               QPoint(w / 2, m), QPoint(w / 2, h - m - 1)}) {
            // Inside the band the image must be fully transparent so the window's own painting
            // shows; at 1× the points include (8, 294) and (807, 294).
            EXPECT_EQ(qAlpha(bg.pixel(p)), 0) << p.x() << "," << p.y();
        }
        // The shadow: half-way out on every side.
        for (const QPoint p : {QPoint(m / 2, h / 2), QPoint(w - m / 2, h / 2), QPoint(w / 2, m / 2),
                               QPoint(w / 2, h - m / 2)}) {
            // At 1× these sample x = 4 and x = 812, and y = 4 and y = 584; each must be partly
            // opaque but under half.
            EXPECT_GT(qAlpha(bg.pixel(p)), 0) << p.x() << "," << p.y();
            EXPECT_LT(qAlpha(bg.pixel(p)), 128) << p.x() << "," << p.y();  // soft, not a frame
        }
    }
}

TEST_F(BuiltSkinTest, LoadBarsAreWholeBarsTurningFromGreenToRed) {
    for (const int scale : {1, 2}) {
        // Starts below the lowest possible red minus green (−255), so level 0 always passes the
        // ordering check; it is reset for each scale, so 1× and 2× are ordered independently.
        int previousRedness = -256;
        for (int level = 0; level < 5; ++level) {
            const QString name = QStringLiteral("jdt%1%2.gif")
                                     .arg(level)
                                     .arg(scale == 2 ? QStringLiteral("@2x") : QString());
            SCOPED_TRACE(name.toStdString());
            const QImage bar = Stored(name).convertToFormat(QImage::Format_ARGB32);
            // QSize * scale, so the bar is 100 × 12 at 2×.
            ASSERT_EQ(bar.size(), QSize(50, 6) * scale);
            // The progress control clips the bar to the load, so the bar is full length.
            const int y = bar.height() / 2;
            // Sampled 3 × scale pixels in from each end on the middle row (x = 3 and x = 47, y = 3
            // at 1×); equal colours there mean one flat colour along the whole length.
            const QColor start = bar.pixelColor(3 * scale, y);
            const QColor end = bar.pixelColor(bar.width() - 3 * scale, y);
            EXPECT_EQ(start, end);
            EXPECT_EQ(start.alpha(), 255);
            const int redness = start.red() - start.green();
            // Redness must rise strictly from jdt0 to jdt4.
            EXPECT_GT(redness, previousRedness);
            previousRedness = redness;
            if (level == 0) {
                EXPECT_GT(start.green(), start.red());
            }
            if (level == 4) {
                EXPECT_GT(start.red(), start.green());
            }
        }
    }
}

}  // namespace
}  // namespace rideze
