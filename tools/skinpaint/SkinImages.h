#pragma once

#include <QImage>
#include <QString>
#include <functional>
#include <vector>

namespace rideze::skinpaint {

// One generated image of the skin: its file name at 1× and how to draw it at a scale.
struct SkinImage {
    QString name;
    std::function<QImage(qreal scale)> render;
};

// Every image the skin generates, in the order of the contact sheet.
const std::vector<SkinImage>& SkinImages();

// The file name at `scale`: "jdt0.gif" at 2 is "jdt0@2x.gif", "bg.dll" is "bg@2x.dll".
QString ScaledName(const QString& name, int scale);

}  // namespace rideze::skinpaint
