/*
 * TempDir owns a directory made by QTemporaryDir and removes it itself. Every file method works on
 * path_ + name, and failures are reported to GoogleTest without stopping the test.
 * ScopedCurrentDir keeps the previous current directory and returns to it in its destructor.
 */
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

namespace rideze::test {

TempDir::TempDir() {
    QTemporaryDir dir(QDir::tempPath() + "/rideze-test-XXXXXX");
    // Without this, the local QTemporaryDir would delete the directory as the constructor returns;
    // path_ takes over ownership.
    dir.setAutoRemove(false);
    if (!dir.isValid()) {
        ADD_FAILURE() << "cannot create a temporary directory";
        return;
    }
    path_ = dir.path() + "/";
}

TempDir::~TempDir() {
    if (!path_.isEmpty()) {
        QDir(path_).removeRecursively();
    }
}

QString TempDir::Write(const QString& name, const QByteArray& bytes) const {
    const QString full = path_ + name;
    QDir().mkpath(QFileInfo(full).absolutePath());
    QFile f(full);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size()) {
        ADD_FAILURE() << "cannot write " << full.toStdString();
    }
    return full;
}

QByteArray TempDir::Read(const QString& name) const {
    QFile f(path_ + name);
    if (!f.open(QIODevice::ReadOnly)) {
        return {};
    }
    return f.readAll();
}

int TempDir::Mode(const QString& name) const {
    struct stat st {};
    if (::stat(QFile::encodeName(path_ + name).constData(), &st) != 0) {
        return -1;
    }
    // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type, so
    // 0100644 becomes 0644.
    return static_cast<int>(st.st_mode & 07777);
}

ScopedCurrentDir::ScopedCurrentDir(const QString& dir) : saved_(QDir::currentPath()) {
    if (!QDir::setCurrent(dir)) {
        ADD_FAILURE() << "cannot enter " << dir.toStdString();
    }
}

ScopedCurrentDir::~ScopedCurrentDir() {
    QDir::setCurrent(saved_);
}

}  // namespace rideze::test
