/*
 * Drives a lab script through a temporary directory and turns its lab.env into a map of values.
 * The constructor makes the directory with mkdtemp, runs "up DIR SUFFIX" through Run, and then
 * parses DIR/lab.env with ParseShellAssignments. error_ stays empty only when all of that worked
 * and SERVER_NS is set. Down, which the destructor also calls, runs "down DIR" and removes the
 * directory.
 */
#include "support/ScriptLab.h"

#include <unistd.h>

#include <QString>
#include <QStringList>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "platform/Process.h"

namespace rideze::test {

namespace {

// Building takes a second or two; the scripts' own limits for their servers are 15 s.
constexpr int kUpTimeoutMs = 60000;
constexpr int kDownTimeoutMs = 30000;

// Decodes one shell word: 'single quoted', $'escaped', and backslash escapes outside quotes.
std::string ShellWord(const std::string& word) {
    std::string out;
    size_t i = 0;
    while (i < word.size()) {
        const char c = word[i];
        // Single quotes copy everything up to the next quote verbatim, and an unclosed one takes
        // the rest: 'a b' gives "a b".
        if (c == '\'') {
            const size_t end = word.find('\'', i + 1);
            const size_t stop = end == std::string::npos ? word.size() : end;
            out += word.substr(i + 1, stop - i - 1);
            i = stop + 1;
        } else if (c == '$' && i + 1 < word.size() && word[i + 1] == '\'') {
            i += 2;
            while (i < word.size() && word[i] != '\'') {
                if (word[i] == '\\' && i + 1 < word.size()) {
                    const char e = word[i + 1];
                    out += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
                    i += 2;
                } else {
                    out += word[i++];
                }
            }
            ++i;
        } else if (c == '\\' && i + 1 < word.size()) {
            out += word[i + 1];
            i += 2;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

std::map<std::string, std::string> ParseShellAssignments(const std::string& text) {
    std::map<std::string, std::string> values;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const size_t eq = line.find('=');
        const std::string name = line.substr(0, std::min(eq, line.size()));
        // The empty-name and missing-'=' tests come first, so name[0] is never read on an empty
        // name. `export X=1` is left out because of its space. A repeated name keeps the last
        // line's value.
        if (eq == 0 || eq == std::string::npos ||
            std::isdigit(static_cast<unsigned char>(name[0])) ||
            !std::all_of(name.begin(), name.end(),
                         [](unsigned char ch) { return std::isalnum(ch) || ch == '_'; })) {
            continue;
        }
        values[line.substr(0, eq)] = ShellWord(line.substr(eq + 1));
    }
    return values;
}

// The first call gives the pid, e.g. "4242", and later calls give "4242-1", "4242-2". The atomic
// counter keeps concurrent calls distinct.
std::string ScriptLab::DefaultSuffix() {
    static std::atomic<int> made{0};
    const int n = made.fetch_add(1);
    const std::string pid = std::to_string(::getpid());
    return n == 0 ? pid : pid + "-" + std::to_string(n);
}

ScriptLab::ScriptLab(std::string script, std::string name, const std::string& suffix)
    : script_(std::move(script)), name_(std::move(name)) {
    std::string tmp =
        (std::filesystem::temp_directory_path() / ("rideze-" + name_ + "-XXXXXX")).string();
    if (::mkdtemp(tmp.data()) == nullptr) {
        error_ = "cannot create a temporary directory";
        return;
    }
    // dir_ is set before "up" runs, so even a failed up is followed by down and removal. If
    // mkdtemp fails, dir_ stays empty and Down does nothing.
    dir_ = tmp;
    error_ = Run("up", {"up", dir_, suffix}, kUpTimeoutMs);
    if (error_.empty()) {
        env_ = ParseShellAssignments(ReadFile(dir_ + "/lab.env"));
        // A missing or unreadable lab.env reads as empty text, so it also ends here.
        if (Value("SERVER_NS").empty()) {
            error_ = "no usable lab.env in " + dir_;
        }
    }
}

ScriptLab::~ScriptLab() {
    Down();
}

std::string ScriptLab::Value(const std::string& key) const {
    const auto it = env_.find(key);
    return it == env_.end() ? std::string() : it->second;
}

// dir_ is not cleared, so each call, the destructor's included, runs down again and retries the
// removal.
std::string ScriptLab::Down() {
    if (dir_.empty()) {
        return {};
    }
    const std::string error = Run("down", {"down", dir_}, kDownTimeoutMs);
    // The directory is ours from mkdtemp: it goes even when the script could not finish.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    return error;
}

std::string ScriptLab::Run(const std::string& what, const std::vector<std::string>& args,
                           int timeoutMs) const {
    QStringList arguments;
    for (const std::string& arg : args) {
        arguments << QString::fromStdString(arg);
    }
    const RunResult result = RunProgram(QString::fromStdString(script_), arguments, timeoutMs);
    if (!result.started) {
        return "cannot run " + script_;
    }
    if (result.timedOut || result.exitCode != 0) {
        return name_ + " " + what + " failed (exit " + std::to_string(result.exitCode) +
               (result.timedOut ? ", timed out" : "") + "): " + result.output.toStdString();
    }
    return {};
}

}  // namespace rideze::test
