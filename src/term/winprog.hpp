// Program resolution: turns the program text of a spawn request into what is really
// launched. A bare name is searched on PATH with the PATHEXT extensions, a name with a
// folder in that folder; the file found is classified by its extension, and batch files and
// PowerShell scripts get their interpreter's launch form. Resolution never fails: a program
// that is not found comes back unchanged and the spawn reports the failure.
//
// The algorithm is the same on every platform; only its parameters differ (`Platform`):
// the PATH list separator and quoting, the extensions used when PATHEXT is unset, whether
// script launch forms apply, and whether a hit must be executable. The native parameters
// are `posix_platform()` on this build.
//
// No state and no locks: every call reads the environment (through env::Source) at the time
// of the call, from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/env.hpp"

namespace winprog {

// What is launched and the arguments that go before the request's own.
struct ResolvedProgram {
    std::string program;
    std::vector<std::string> args;  // empty unless a script interpreter is used

    bool operator==(const ResolvedProgram&) const = default;
};

// The outcome of the search.
struct ProgramMatch {
    enum class Kind {
        Plain,       // program = path, no arguments
        Batch,       // "cmd.exe" "/d" "/c" path
        PowerShell,  // "powershell.exe" "-NoProfile" "-File" path
        NotFound,    // the caller's program unchanged
    };
    Kind kind = Kind::NotFound;
    std::string path;  // empty for NotFound

    bool operator==(const ProgramMatch&) const = default;
};

// Parameters of one platform's resolution rules.
struct Platform {
    char list_separator;                       // between PATH entries
    bool quoted_lists;                         // '"' opens/closes a stretch where the separator does not split; quotes dropped
    std::vector<std::string> default_pathext;  // when PATHEXT is unset or not valid UTF-8
    bool script_forms;                         // cmd/bat -> cmd.exe, ps1 -> powershell.exe; else always Plain
    bool require_executable;                   // a hit must also be executable by us
};

// ':' unquoted, no default extensions, no script forms, hits must be executable.
const Platform& posix_platform();
// ';' with quotes, ".COM;.EXE;.BAT;.CMD", script forms, any regular file counts.
const Platform& windows_platform();
// The parameters of the running system (posix_platform() here).
const Platform& native_platform();

// Resolves `program` with the native parameters and the process environment. The only
// operation the broker calls, once per spawn request.
ResolvedProgram resolve_program(std::string_view program);
// The same on the PATH and PATHEXT the child will have: the process environment with
// `child_env` laid over it (a later pair replaces an earlier one), as the spawn builds it. A
// spawn whose request sets PATH must resolve on that PATH, the one its start searches too,
// not on the broker's.
ResolvedProgram resolve_program(std::string_view program,
                                const std::vector<std::pair<std::string, std::string>>& child_env);
// The same with explicit parameters and environment (tests, other platforms' rules).
ResolvedProgram resolve_program(std::string_view program, const Platform& platform,
                                const env::Source& environment);

// The search itself: `text` is the program (valid UTF-8), `dirs` the PATH folders in order,
// `exts` the PATHEXT entries in order. Looks only at the files the algorithm names, and a
// file that cannot be examined counts as absent.
ProgramMatch search_program(std::string_view text, const std::vector<std::string>& dirs,
                            const std::vector<std::string>& exts,
                            const Platform& platform = native_platform());

// Plain, Batch or PowerShell carrying `path`, by the lower-case extension `ext_lower`
// ("cmd"/"bat" -> Batch, "ps1" -> PowerShell, anything else -> Plain). With a platform
// without script forms always Plain.
ProgramMatch classify_script(std::string_view path, std::string_view ext_lower,
                             const Platform& platform = native_platform());

// The launch form of a match; `program` is returned for NotFound.
ResolvedProgram launch_form(const ProgramMatch& match, std::string_view program);

// The text after the last '\' or '/', or the whole text when it has neither.
std::string_view file_name_part(std::string_view text);
// The text before the last '\' or '/' (possibly empty), or none when it has neither.
std::optional<std::string_view> parent_part(std::string_view text);
// The extension of the file-name part with A-Z lowered, or none: no '.', or only a leading
// one (".profile" has none); "name." has the empty extension.
std::optional<std::string> extension_lower(std::string_view text);

// PATHEXT: split at every ';', each piece trimmed of white space, empty pieces dropped, a
// '.' put before a piece that lacks one, letter case kept. Unset or not UTF-8: the
// platform's default list.
std::vector<std::string> pathext_list();
std::vector<std::string> pathext_list(const Platform& platform, const env::Source& environment);

// PATH split by the platform's list rule; an empty entry stays an empty folder name (the
// current folder). Unset: no folders.
std::vector<std::string> path_dirs();
std::vector<std::string> path_dirs(const Platform& platform, const env::Source& environment);

// Splits one PATH-style value by the platform's list rule.
std::vector<std::string> split_path_list(std::string_view value, const Platform& platform);

}  // namespace winprog
