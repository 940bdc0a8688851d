#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>

namespace rideze {

enum class RegType { String = 1, Dword = 4, MultiString = 7 };

struct RegValue {
    RegType type = RegType::String;
    QByteArray data;  // raw bytes as Windows stores them (UTF-16LE text, little-endian DWORD)

    static RegValue FromDword(std::uint32_t v);
    static RegValue FromString(const QString& s);
    static RegValue FromMultiString(const QStringList& items);
    std::optional<std::uint32_t> AsDword() const;
    QString AsString() const;
    QStringList AsMultiString() const;
};

// How key paths compare: case-insensitive, without leading or trailing "\\".
QString NormaliseRegistryKey(const QString& key);

enum class RegStatus { Ok, NotFound, AccessDenied, Failed };

// The machine-wide key/value store that stands in for the local machine registry hive.
// Key paths use backslashes ("SYSTEM\\CurrentControlSet\\Services\\RasMan\\Parameters") and
// compare case-insensitively. OpenKey fails for a key that does not exist (create = false)
// or when the store cannot be read; callers treat that as the Windows call failing.
class Registry {
public:
    virtual ~Registry() = default;

    virtual RegStatus OpenKey(const QString& key, bool create) = 0;
    virtual RegStatus QueryValue(const QString& key, const QString& name, RegValue& out) = 0;
    virtual RegStatus SetValue(const QString& key, const QString& name, const RegValue& value) = 0;
    virtual RegStatus DeleteValue(const QString& key, const QString& name) = 0;
};

}  // namespace rideze
