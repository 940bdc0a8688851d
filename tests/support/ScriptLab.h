#pragma once

#include <map>
#include <string>
#include <vector>

namespace rideze::test {

// A throw-away lab of one of scripts/lab's scripts: `SCRIPT up DIR SUFFIX` in a fresh
// temporary directory, whose DIR/lab.env the lab's values come from, and `SCRIPT down DIR`
// when the object goes, whatever state the lab is in. Needs root.
class ScriptLab {
public:
    ScriptLab(const ScriptLab&) = delete;
    ScriptLab& operator=(const ScriptLab&) = delete;

    // A suffix unique within this process and across processes.
    static std::string DefaultSuffix();

    // Empty when the lab is ready; otherwise what the script said.
    const std::string& Error() const { return error_; }
    // The lab's directory, no final "/".
    const std::string& Dir() const { return dir_; }
    // A value of lab.env, empty when there is none.
    std::string Value(const std::string& key) const;

    // Takes the lab down now: servers, namespaces, directory. May be called again.
    std::string Down();

protected:
    // `script` is the lab script; `name` its name in messages and temporary folders.
    ScriptLab(std::string script, std::string name, const std::string& suffix);
    ~ScriptLab();

    // Runs `SCRIPT ARGS...`; empty on success, otherwise what went wrong (`what` names it).
    std::string Run(const std::string& what, const std::vector<std::string>& args,
                    int timeoutMs) const;

private:
    std::string script_;
    std::string name_;
    std::string dir_;
    std::string error_;
    std::map<std::string, std::string> env_;
};

// The values of a shell-sourceable KEY=VALUE text as written by bash's `printf %q` or in
// single quotes; lines that are no assignment are left out.
std::map<std::string, std::string> ParseShellAssignments(const std::string& text);

}  // namespace rideze::test
