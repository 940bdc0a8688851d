/*
 * Checks a control group's path name by name before it is used, and counts how deep it lies.
 */
#include "platform/AppRoutes.h"

#include <algorithm>

namespace rideze {

namespace {

bool IsNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-' || c == '@' || c == ':';
}

constexpr std::size_t kMaxPathBytes = 1024;
constexpr int kMaxDepth = 32;

}  // namespace

// Splits at each '/' and checks each name in turn. For "a.slice/b.scope": '/' at 7 gives
// "a.slice", then start 8 with no further '/' gives "b.scope", start becomes 16, past the size of
// 15, and the loop ends at depth 2. A leading, trailing or doubled '/' yields an empty name and is
// refused.
std::string AppGroupPathError(const std::string& path) {
    if (path.empty()) {
        return "no control group named (the hierarchy's root is everybody's)";
    }
    if (path.size() > kMaxPathBytes) {
        return "the control group's path is too long";
    }
    int depth = 0;
    std::size_t start = 0;
    // The test uses <= so that the name after the last '/' is still checked; when start equals the
    // size, find returns npos and the empty name is refused.
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string name = path.substr(start, end - start);
        if (name.empty() || name == "." || name == "..") {
            return "not a control group's path: \"" + path + "\"";
        }
        for (const char c : name) {
            if (!IsNameCharacter(c)) {
                return "a control group's name may hold only letters, digits and \"._-@:\": \"" +
                       path + "\"";
            }
        }
        if (++depth > kMaxDepth) {
            return "the control group lies too deep";
        }
        start = end + 1;
    }
    return {};
}

// Counts slashes only, so it assumes a path that AppGroupPathError accepted: "a.slice/b.scope"
// gives 2.
int AppGroupLevel(const std::string& path) {
    return 1 + static_cast<int>(std::count(path.begin(), path.end(), '/'));
}

}  // namespace rideze
