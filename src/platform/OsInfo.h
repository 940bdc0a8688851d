#pragma once

#include <optional>

namespace rideze {

class OsInfo {
public:
    virtual ~OsInfo() = default;
    // The system's major version number as the Windows version query reports it; nullopt
    // when the query fails.
    virtual std::optional<int> MajorVersion() = 0;
    // Whether this is a 32-bit process on a 64-bit system; nullopt when the query is not
    // available or fails.
    virtual std::optional<bool> IsWow64Process() = 0;
    // Whether the operating system itself is 64-bit.
    virtual bool Is64BitSystem() = 0;
};

}  // namespace rideze
