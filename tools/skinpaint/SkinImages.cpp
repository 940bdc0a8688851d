#include "SkinImages.h"

#include <QColor>
#include <QPainter>
#include <QPainterPath>
#include <QPainterPathStroker>
#include <QPen>
#include <algorithm>
#include <array>
#include <cmath>

namespace rideze::skinpaint {

namespace {

// The skin's palette (see the style guide); every image takes its colours from here.
const QColor kAccent(0x69, 0x94, 0x00);
const QColor kAccentDark(0x58, 0x7D, 0x00);
const QColor kIdle(0x8C, 0x93, 0x9A);
const QColor kIdleDark(0x74, 0x7B, 0x82);
const QColor kSecondary(0x66, 0x66, 0x66);
const QColor kText(0x33, 0x33, 0x33);
const QColor kMuted(0x99, 0x99, 0x99);
const QColor kBorder(0xE3, 0xE6, 0xEA);
const QColor kError(0xD6, 0x45, 0x41);
const QColor kControlBorder(0xC3, 0xC8, 0xCE);
const QColor kSwitchTrack(0xD3, 0xD8, 0xDD);
const QColor kHotBackground(0xEB, 0xEE, 0xF1);
const QColor kPanel(0xF5, 0xF7, 0xF9);
const QColor kGlobe(0xA3, 0xAA, 0xB2);

// A transparent image of `size` logical pixels at `scale`, painted antialiased in logical
// coordinates, so one drawing serves 1× and 2×.
QImage Canvas(QSizeF size, qreal scale, const std::function<void(QPainter&)>& paint) {
    QImage image(qRound(size.width() * scale), qRound(size.height() * scale),
                 QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(scale, scale);
    paint(p);
    return image;
}

QPen Stroke(const QColor& color, qreal width) {
    return QPen(color, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

// ---- The mark: a shield with a road running to the horizon --------------------------------

// The shield outline in a 24 × 24 box.
QPainterPath ShieldPath() {
    QPainterPath s;
    s.moveTo(12, 1.5);
    s.cubicTo(14.8, 3.1, 17.6, 3.8, 20.7, 3.9);
    s.lineTo(20.7, 11.0);
    s.cubicTo(20.7, 16.7, 17.1, 20.5, 12, 22.7);
    s.cubicTo(6.9, 20.5, 3.3, 16.7, 3.3, 11.0);
    s.lineTo(3.3, 3.9);
    s.cubicTo(6.4, 3.8, 9.2, 3.1, 12, 1.5);
    s.closeSubpath();
    return s;
}

// The half-width of the road at height y: it narrows to a point high in the shield.
constexpr qreal kHorizon = 6.0;
qreal RoadHalfWidth(qreal y) {
    return 0.45 + (y - kHorizon) * 0.30;
}

// `detailed`: the road's centre dashes, which only blur below about 30 device pixels.
void PaintMark(QPainter& p, const QRectF& box, const QColor& face, const QColor& shade,
               bool detailed) {
    p.save();
    p.translate(box.topLeft());
    p.scale(box.width() / 24.0, box.height() / 24.0);
    const QPainterPath shield = ShieldPath();
    p.setPen(Qt::NoPen);
    p.setBrush(face);
    p.drawPath(shield);
    // The right half a shade darker: the shield reads as a raised emblem even when tiny.
    QPainterPath right;
    right.addRect(QRectF(12, 0, 12, 24));
    p.setBrush(shade);
    p.drawPath(shield.intersected(right));

    QPainterPath road;
    road.moveTo(12 - RoadHalfWidth(kHorizon), kHorizon);
    road.lineTo(12 + RoadHalfWidth(kHorizon), kHorizon);
    road.lineTo(12 + RoadHalfWidth(24), 24);
    road.lineTo(12 - RoadHalfWidth(24), 24);
    road.closeSubpath();
    // The road stops short of the shield's edge: an unbroken rim keeps the outline on white.
    QPainterPathStroker rim;
    rim.setWidth(2 * 1.5);
    rim.setJoinStyle(Qt::RoundJoin);
    p.setBrush(Qt::white);
    p.drawPath(road.intersected(shield).subtracted(rim.createStroke(shield)));
    if (!detailed) {
        p.restore();
        return;
    }

    // Centre dashes, longer and wider towards the viewer.
    const std::array<std::pair<qreal, qreal>, 3> dashes{{{9.2, 10.6}, {12.4, 14.6}, {16.6, 20.0}}};
    p.setBrush(face);
    for (const auto& [top, bottom] : dashes) {
        const qreal t = RoadHalfWidth(top) * 0.17;
        const qreal b = RoadHalfWidth(bottom) * 0.17;
        QPainterPath dash;
        dash.moveTo(12 - t, top);
        dash.lineTo(12 + t, top);
        dash.lineTo(12 + b, bottom);
        dash.lineTo(12 - b, bottom);
        dash.closeSubpath();
        p.drawPath(dash);
    }
    p.restore();
}

QImage Mark(int size, const QColor& face, const QColor& shade, qreal scale) {
    return Canvas(QSizeF(size, size), scale, [&](QPainter& p) {
        PaintMark(p, QRectF(0, 0, size, size), face, shade, size * scale >= 30);
    });
}

// ---- Load bars ------------------------------------------------------------------------------

// Green through yellow-green, amber and orange to red as the load rises.
const std::array<QColor, 5> kLoadColours{QColor(0x69, 0x94, 0x00), QColor(0xA4, 0xB4, 0x1C),
                                         QColor(0xE8, 0xA9, 0x1F), QColor(0xE5, 0x7A, 0x2E),
                                         QColor(0xD6, 0x45, 0x41)};

QImage LoadBar(int level, qreal scale) {
    // The whole bar in the level's colour: the progress control clips it to the load and
    // draws the track behind it.
    return Canvas(QSizeF(50, 6), scale, [level](QPainter& p) {
        p.setPen(Qt::NoPen);
        p.setBrush(kLoadColours[static_cast<size_t>(level)]);
        p.drawRoundedRect(QRectF(0, 0, 50, 6), 3, 3);
    });
}

// ---- The main window's shadow ---------------------------------------------------------------

// Signed distance from (x, y) to a rounded rectangle centred at the origin with half-size
// (hx, hy) and corner radius r: negative inside.
double RoundedRectDistance(double x, double y, double hx, double hy, double r) {
    const double qx = std::abs(x) - (hx - r);
    const double qy = std::abs(y) - (hy - r);
    const double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
    return outside + std::min(std::max(qx, qy), 0.0) - r;
}

// 816 × 588: a soft shadow 8 px wide around a transparent 800 × 572 hole with 6 px corners,
// plus a faint 1 px outline, so the white window keeps an edge on a white desktop. Drawn per
// pixel rather than blurred, so the falloff is exact at every scale.
QImage WindowShadow(qreal scale) {
    const double margin = 8 * scale;
    const int w = qRound((800 + 16) * scale);
    const int h = qRound((572 + 16) * scale);
    const double hx = 400 * scale;
    const double hy = 286 * scale;
    const double radius = 6 * scale;
    const double drop = 1 * scale;  // light from above: a little more shadow below
    const double sigma = 2.7 * scale;
    const double shadowAlpha = 0.20;
    const double outlineAlpha = 0.10;
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < h; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            const double px = x + 0.5 - w / 2.0;
            const double py = y + 0.5 - h / 2.0;
            const double hole = RoundedRectDistance(px, py, hx, hy, radius);
            const double caster = std::max(RoundedRectDistance(px, py - drop, hx, hy, radius), 0.0);
            double shadow = shadowAlpha * std::exp(-caster * caster / (2 * sigma * sigma));
            // Fade to nothing at the image's edge, so no hard border shows.
            shadow *= std::clamp((margin - hole) / (2 * scale), 0.0, 1.0);
            const double outline =
                outlineAlpha *
                std::clamp(1.0 - std::abs(hole - 0.5 * scale) / (0.5 * scale + 0.5), 0.0, 1.0);
            const double coverage = std::clamp(0.5 - hole, 0.0, 1.0);  // of the hole
            const double alpha = (1 - (1 - shadow) * (1 - outline)) * (1 - coverage);
            line[x] = qRgba(0, 0, 0, std::clamp(qRound(alpha * 255), 0, 255));
        }
    }
    return image;
}

// ---- Small pictures -------------------------------------------------------------------------

// A neutral globe for servers whose area has no flag, on the 16 × 12 flag cell.
QImage UnknownFlag(qreal scale) {
    return Canvas(QSizeF(16, 12), scale, [](QPainter& p) {
        // Over the rows a 16 × 11 flag covers, its lines on pixel centres so they stay sharp.
        const QPointF centre(8, 5.5);
        const qreal r = 5.5;
        QPainterPath ball;
        ball.addEllipse(centre, r, r);
        p.setPen(Qt::NoPen);
        p.setBrush(kGlobe);
        p.drawPath(ball);
        p.setClipPath(ball);
        p.setBrush(Qt::NoBrush);
        // One meridian and the equator: more lines only blur at this size.
        p.setPen(QPen(Qt::white, 1));
        p.drawEllipse(centre, 2.5, r + 0.5);
        p.drawLine(QPointF(2, 5.5), QPointF(14, 5.5));
    });
}

void PaintCross(QPainter& p, const QColor& color) {
    p.setPen(Stroke(color, 1.25));
    p.drawLine(QPointF(4.5, 4.5), QPointF(11.5, 11.5));
    p.drawLine(QPointF(11.5, 4.5), QPointF(4.5, 11.5));
}

void PaintDash(QPainter& p, const QColor& color) {
    // One logical pixel on a pixel row: sharp at 1× and 2×.
    p.setPen(QPen(color, 1, Qt::SolidLine, Qt::FlatCap));
    p.drawLine(QPointF(4, 8.5), QPointF(12, 8.5));
}

void PaintHotBackground(QPainter& p, const QColor& color) {
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawRoundedRect(QRectF(0, 0, 16, 16), 3, 3);
}

enum class Look { Off, OffHot, On };

QImage CheckBox(Look look, qreal scale) {
    return Canvas(QSizeF(16, 16), scale, [look](QPainter& p) {
        const QRectF box(1.5, 1.5, 13, 13);
        p.setPen(QPen(look == Look::Off ? kControlBorder : kAccent, 1));
        p.setBrush(look == Look::On ? kAccent : QColor(Qt::white));
        p.drawRoundedRect(box, 3, 3);
        if (look == Look::On) {
            p.setPen(Stroke(Qt::white, 1.6));
            p.setBrush(Qt::NoBrush);
            const QPointF tick[] = {{4.6, 8.2}, {7.0, 10.6}, {11.4, 5.6}};
            p.drawPolyline(tick, 3);
        }
    });
}

// A disabled radio (a route mode while connected) is drawn in the greys of a disabled label,
// chosen or not, so that it does not look as if a click would change it.
QImage Radio(Look look, qreal scale, bool disabled = false) {
    return Canvas(QSizeF(16, 16), scale, [look, disabled](QPainter& p) {
        if (disabled) {
            p.setPen(QPen(look == Look::On ? kControlBorder : kBorder, 1));
            p.setBrush(look == Look::On ? kControlBorder : kPanel);
        } else {
            p.setPen(QPen(look == Look::Off ? kControlBorder : kAccent, 1));
            p.setBrush(look == Look::On ? kAccent : QColor(Qt::white));
        }
        p.drawEllipse(QPointF(8, 8), 6.5, 6.5);
        if (look == Look::On) {
            p.setPen(Qt::NoPen);
            p.setBrush(Qt::white);
            p.drawEllipse(QPointF(8, 8), 2.6, 2.6);
        }
    });
}

QImage Switch(bool on, qreal scale) {
    return Canvas(QSizeF(32, 18), scale, [on](QPainter& p) {
        p.setPen(Qt::NoPen);
        p.setBrush(on ? kAccent : kSwitchTrack);
        p.drawRoundedRect(QRectF(0, 0, 32, 18), 9, 9);
        const QPointF knob(on ? 23 : 9, 9);
        p.setBrush(QColor(0, 0, 0, 40));  // a soft lift under the knob
        p.drawEllipse(knob + QPointF(0, 0.6), 7.2, 7.2);
        p.setBrush(Qt::white);
        p.drawEllipse(knob, 7, 7);
    });
}

QImage UserIcon(qreal scale) {
    return Canvas(QSizeF(16, 16), scale, [](QPainter& p) {
        p.setPen(Stroke(kMuted, 1.2));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QPointF(8, 5.4), 2.8, 2.8);
        QPainterPath body;
        body.moveTo(2.9, 13.9);
        body.cubicTo(2.9, 10.9, 5.2, 9.4, 8, 9.4);
        body.cubicTo(10.8, 9.4, 13.1, 10.9, 13.1, 13.9);
        body.closeSubpath();
        p.drawPath(body);
    });
}

QImage LockIcon(qreal scale) {
    return Canvas(QSizeF(16, 16), scale, [](QPainter& p) {
        p.setPen(Stroke(kMuted, 1.2));
        p.setBrush(Qt::NoBrush);
        QPainterPath shackle;
        shackle.moveTo(5.4, 7.3);
        shackle.lineTo(5.4, 5.0);
        shackle.arcTo(QRectF(5.4, 2.4, 5.2, 5.2), 180, -180);
        shackle.lineTo(10.6, 7.3);
        p.drawPath(shackle);
        p.drawRoundedRect(QRectF(3.1, 7.3, 9.8, 6.9), 1.6, 1.6);
        p.drawLine(QPointF(8, 10.0), QPointF(8, 11.6));
    });
}

QImage ArrowUp(qreal scale) {
    return Canvas(QSizeF(10, 6), scale, [](QPainter& p) {
        p.setPen(Stroke(kSecondary, 1.3));
        const QPointF chevron[] = {{1.6, 4.7}, {5, 1.3}, {8.4, 4.7}};
        p.drawPolyline(chevron, 3);
    });
}

// Three bars: the main window's menu button.
void PaintMenuBars(QPainter& p, const QColor& color) {
    p.setPen(Stroke(color, 1.4));
    for (const qreal y : {4.5, 8.0, 11.5}) {
        p.drawLine(QPointF(3.5, y), QPointF(12.5, y));
    }
}

// A gear of eight teeth: the settings button.
void PaintGear(QPainter& p, const QColor& color) {
    QPainterPath gear;
    const QPointF c(8, 8);
    constexpr int kTeeth = 8;
    for (int i = 0; i < kTeeth * 2; ++i) {
        const qreal outer = (i % 2 == 0) ? 6.6 : 5.0;
        const qreal a0 = (i - 0.5) * M_PI / kTeeth;
        const qreal a1 = (i + 0.5) * M_PI / kTeeth;
        const QPointF p0 = c + QPointF(std::cos(a0), std::sin(a0)) * outer;
        const QPointF p1 = c + QPointF(std::cos(a1), std::sin(a1)) * outer;
        if (i == 0) {
            gear.moveTo(p0);
        } else {
            gear.lineTo(p0);
        }
        gear.lineTo(p1);
    }
    gear.closeSubpath();
    QPainterPath hole;
    hole.addEllipse(c, 2.2, 2.2);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawPath(gear.subtracted(hole));
}

// The chosen tab's underline: a 2 px accent bar with round ends.
QImage TabLine(qreal scale) {
    return Canvas(QSizeF(40, 2), scale, [](QPainter& p) {
        p.setPen(Qt::NoPen);
        p.setBrush(kAccent);
        p.drawRoundedRect(QRectF(0, 0, 40, 2), 1, 1);
    });
}

std::vector<SkinImage> MakeImages() {
    std::vector<SkinImage> images;
    auto add = [&](const QString& name, std::function<QImage(qreal)> render) {
        images.push_back({name, std::move(render)});
    };
    add(QStringLiteral("logo.png"), [](qreal s) { return Mark(24, kAccent, kAccentDark, s); });
    add(QStringLiteral("logo_big.png"), [](qreal s) { return Mark(64, kAccent, kAccentDark, s); });
    for (const int size : {16, 22, 32, 48}) {
        add(QStringLiteral("tray111_%1.png").arg(size),
            [size](qreal s) { return Mark(size, kIdle, kIdleDark, s); });
        add(QStringLiteral("tray119_%1.png").arg(size),
            [size](qreal s) { return Mark(size, kAccent, kAccentDark, s); });
    }
    for (int level = 0; level < 5; ++level) {
        add(QStringLiteral("jdt%1.gif").arg(level), [level](qreal s) { return LoadBar(level, s); });
    }
    add(QStringLiteral("unknown.png"), UnknownFlag);
    add(QStringLiteral("btn_close.png"), [](qreal s) {
        return Canvas(QSizeF(16, 16), s, [](QPainter& p) { PaintCross(p, kSecondary); });
    });
    add(QStringLiteral("btn_close_hot.png"), [](qreal s) {
        return Canvas(QSizeF(16, 16), s, [](QPainter& p) {
            PaintHotBackground(p, kError);
            PaintCross(p, Qt::white);
        });
    });
    add(QStringLiteral("btn_min.png"), [](qreal s) {
        return Canvas(QSizeF(16, 16), s, [](QPainter& p) { PaintDash(p, kSecondary); });
    });
    add(QStringLiteral("btn_min_hot.png"), [](qreal s) {
        return Canvas(QSizeF(16, 16), s, [](QPainter& p) {
            PaintHotBackground(p, kHotBackground);
            PaintDash(p, kText);
        });
    });
    add(QStringLiteral("btn_menu.png"), [](qreal s) {
        return Canvas(QSizeF(16, 16), s, [](QPainter& p) { PaintMenuBars(p, kSecondary); });
    });
    add(QStringLiteral("btn_menu_hot.png"), [](qreal s) {
        return Canvas(QSizeF(16, 16), s, [](QPainter& p) {
            PaintHotBackground(p, kHotBackground);
            PaintMenuBars(p, kText);
        });
    });
    add(QStringLiteral("btn_setting.png"), [](qreal s) {
        return Canvas(QSizeF(16, 16), s, [](QPainter& p) { PaintGear(p, kSecondary); });
    });
    add(QStringLiteral("btn_setting_hot.png"), [](qreal s) {
        return Canvas(QSizeF(16, 16), s, [](QPainter& p) {
            PaintHotBackground(p, kHotBackground);
            PaintGear(p, kText);
        });
    });
    add(QStringLiteral("tab_line.png"), TabLine);
    add(QStringLiteral("check_off.png"), [](qreal s) { return CheckBox(Look::Off, s); });
    add(QStringLiteral("check_off_hot.png"), [](qreal s) { return CheckBox(Look::OffHot, s); });
    add(QStringLiteral("check_on.png"), [](qreal s) { return CheckBox(Look::On, s); });
    add(QStringLiteral("radio_off.png"), [](qreal s) { return Radio(Look::Off, s); });
    add(QStringLiteral("radio_off_hot.png"), [](qreal s) { return Radio(Look::OffHot, s); });
    add(QStringLiteral("radio_on.png"), [](qreal s) { return Radio(Look::On, s); });
    add(QStringLiteral("radio_off_disabled.png"),
        [](qreal s) { return Radio(Look::Off, s, true); });
    add(QStringLiteral("radio_on_disabled.png"), [](qreal s) { return Radio(Look::On, s, true); });
    add(QStringLiteral("switch_off.png"), [](qreal s) { return Switch(false, s); });
    add(QStringLiteral("switch_on.png"), [](qreal s) { return Switch(true, s); });
    add(QStringLiteral("icon_user.png"), UserIcon);
    add(QStringLiteral("icon_lock.png"), LockIcon);
    add(QStringLiteral("arrow_up.png"), ArrowUp);
    add(QStringLiteral("bg.dll"), WindowShadow);
    return images;
}

}  // namespace

const std::vector<SkinImage>& SkinImages() {
    static const std::vector<SkinImage> images = MakeImages();
    return images;
}

QString ScaledName(const QString& name, int scale) {
    if (scale == 1) {
        return name;
    }
    const QString suffix = QStringLiteral("@%1x").arg(scale);
    const qsizetype dot = name.lastIndexOf(u'.');
    return dot < 0 ? name + suffix : name.left(dot) + suffix + name.mid(dot);
}

}  // namespace rideze::skinpaint
