/*
 * Helpers for skin tests: Png renders a solid-colour image into PNG bytes in memory, Pack runs the
 * built packer as a child process and turns its outcome into a gtest assertion, and ZipEntryNames
 * lists what an archive holds so a test can check what the packer wrote.
 */
#include "SkinTestSupport.h"

#include <zip.h>

#include <QBuffer>
#include <QImage>

#include "platform/Process.h"

namespace rideze::test {

QByteArray Png(int width, int height, const QColor& color) {
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

::testing::AssertionResult Pack(const QString& out, const QStringList& dirs,
                                const QStringList& options) {
    // Arguments go as options, then the output path, then the directories, and the run is given
    // 60000 ms.
    const RunResult run =
        RunProgram(QStringLiteral(RIDEZE_SKINPACK), options + QStringList{out} + dirs, 60000);
    if (run.started && !run.timedOut && run.exitCode == 0) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "rideze-skinpack exited with " << run.exitCode << ": " << run.output.toStdString();
}

QStringList ZipEntryNames(const QString& path) {
    QStringList names;
    int error = 0;
    zip_t* zip = zip_open(path.toLocal8Bit().constData(), ZIP_RDONLY, &error);
    if (zip == nullptr) {
        return names;
    }
    const zip_int64_t count = zip_get_num_entries(zip, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        names.append(QString::fromUtf8(zip_get_name(zip, static_cast<zip_uint64_t>(i), 0)));
    }
    // zip_discard closes the read-only archive without writing anything back.
    zip_discard(zip);
    return names;
}

}  // namespace rideze::test
