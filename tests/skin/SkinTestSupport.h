#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QColor>
#include <QStringList>

namespace rideze::test {

// PNG bytes of a `width` × `height` image filled with `color`.
QByteArray Png(int width, int height, const QColor& color = Qt::red);

// Packs `dirs` into `out` with the built rideze-skinpack; `options` go before the operands.
::testing::AssertionResult Pack(const QString& out, const QStringList& dirs,
                                const QStringList& options = {});

// The entry names of the zip archive at `path`, in archive order (empty when unreadable).
QStringList ZipEntryNames(const QString& path);

}  // namespace rideze::test
