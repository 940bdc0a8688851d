#pragma once

#include <QByteArray>
#include <QString>

namespace rideze::test {

// A fresh directory under the system's temporary folder, removed with everything in it when
// the object goes away (also when the test fails).
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // The directory, with a final "/".
    const QString& Path() const { return path_; }
    QString File(const QString& name) const { return path_ + name; }

    // Writes `bytes` to `name` (creating parent folders) and returns its full path.
    QString Write(const QString& name, const QByteArray& bytes) const;
    // The bytes of `name`, or an empty array when it cannot be read.
    QByteArray Read(const QString& name) const;
    // The permission bits of `name` (symbolic links followed), or -1 when it does not exist.
    int Mode(const QString& name) const;

private:
    QString path_;
};

// Makes `dir` the current directory until the scope ends.
class ScopedCurrentDir {
public:
    explicit ScopedCurrentDir(const QString& dir);
    ~ScopedCurrentDir();
    ScopedCurrentDir(const ScopedCurrentDir&) = delete;
    ScopedCurrentDir& operator=(const ScopedCurrentDir&) = delete;

private:
    QString saved_;
};

}  // namespace rideze::test
