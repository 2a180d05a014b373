/*
 * Turns a program text into the command to launch. `resolve_program` takes folders and extensions
 * from an environment source, `search_program` probes the file system in a fixed order, and
 * `launch_form` shapes the outcome into a program with leading arguments. A text that already has
 * an extension is classified without any probing, so its file may not exist.
 */
#include "term/winprog.hpp"

#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "common/text.hpp"

namespace winprog {

namespace {

bool is_dir_separator(char c) { return c == '/' || c == '\\'; }

// The platform's path join: an empty folder gives the bare name (the current folder).
std::string join(std::string_view dir, std::string_view name) {
    std::string out(dir);
    // "/usr/bin" and "ls" give "/usr/bin/ls", while "/" gives "/ls" without a doubled slash.
    if (!out.empty() && out.back() != '/') out += '/';
    out += name;
    return out;
}

// A failure to look counts as absent.
bool is_candidate(const std::string& path, const Platform& platform) {
    struct stat st {};
    // `stat` follows symbolic links, so a link to a regular file counts. Folders are refused here
    // because they often pass the X_OK test below.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return !platform.require_executable || ::access(path.c_str(), X_OK) == 0;
}

// Touches only A-Z, whatever the locale, so the bytes of multi-byte UTF-8 characters stay intact.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

const Platform& posix_platform() {
    // Built on the first call, which the language makes thread-safe, and shared by later callers
    // through the reference.
    static const Platform p{':', false, {}, false, true};
    return p;
}

const Platform& windows_platform() {
    static const Platform p{';', true, {".COM", ".EXE", ".BAT", ".CMD"}, true, false};
    return p;
}

const Platform& native_platform() { return posix_platform(); }

// Both separators count on every platform: "a/b\c" gives "c". The result is a view into `text` and
// must not outlive it.
std::string_view file_name_part(std::string_view text) {
    for (size_t i = text.size(); i > 0; --i)
        if (is_dir_separator(text[i - 1])) return text.substr(i);
    return text;
}

std::optional<std::string_view> parent_part(std::string_view text) {
    for (size_t i = text.size(); i > 0; --i)
        if (is_dir_separator(text[i - 1])) return text.substr(0, i - 1);
    return std::nullopt;
}

std::optional<std::string> extension_lower(std::string_view text) {
    std::string_view name = file_name_part(text);
    // Looking only in the file name keeps a dot in a folder from counting: "v1.2/tool" has no
    // extension, and "a.tar.GZ" gives "gz".
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return ascii_lower(name.substr(dot + 1));
}

// Goes by the extension alone and never opens the file. The comparison is exact, so an extension
// passed as "CMD" would come out Plain.
ProgramMatch classify_script(std::string_view path, std::string_view ext_lower,
                             const Platform& platform) {
    using K = ProgramMatch::Kind;
    K kind = K::Plain;
    if (platform.script_forms) {
        if (ext_lower == "cmd" || ext_lower == "bat") kind = K::Batch;
        else if (ext_lower == "ps1") kind = K::PowerShell;
    }
    return ProgramMatch{kind, std::string(path)};
}

ProgramMatch search_program(std::string_view text, const std::vector<std::string>& dirs,
                            const std::vector<std::string>& exts, const Platform& platform) {
    // With script forms on, "build.CMD" becomes Batch with its path as given. "name." also ends
    // here, because an empty extension is still a present one.
    if (auto ext = extension_lower(text)) return classify_script(text, *ext, platform);

    std::string_view name = file_name_part(text);
    std::optional<std::string_view> parent = parent_part(text);

    std::vector<std::string> own;
    if (parent) own.emplace_back(*parent);
    // Binds to one of the two vectors without a copy, so `own` has to live as long as the loop
    // below.
    const std::vector<std::string>& folders = parent ? own : dirs;

    // Every extension of one folder is tried before the next folder.
    for (const std::string& dir : folders) {
        // For folders /a and /b with .COM and .EXE, the order for "x" is /a/x.COM, /a/x.EXE,
        // /b/x.COM, /b/x.EXE. An empty extension list skips straight to the name without an
        // extension.
        for (const std::string& e : exts) {
            std::string file = std::string(name) + e;
            std::string candidate = join(dir, file);
            if (is_candidate(candidate, platform))
                return classify_script(candidate, extension_lower(file).value_or(""), platform);
        }
    }

    // A text with a folder never falls back to `dirs`: if "tools/x" is not there either, the
    // search ends as NotFound.
    if (parent) {
        if (is_candidate(std::string(text), platform))
            return ProgramMatch{ProgramMatch::Kind::Plain, std::string(text)};
        return ProgramMatch{};
    }
    // The bare name is tried only after every extension everywhere, and never as a script.
    for (const std::string& dir : dirs) {
        std::string candidate = join(dir, name);
        if (is_candidate(candidate, platform))
            return ProgramMatch{ProgramMatch::Kind::Plain, candidate};
    }
    return ProgramMatch{};
}

// `program` is used only for NotFound; the other kinds launch or pass on `match.path`.
ResolvedProgram launch_form(const ProgramMatch& match, std::string_view program) {
    using K = ProgramMatch::Kind;
    switch (match.kind) {
        case K::Plain:
            return {match.path, {}};
        case K::Batch:
            return {"cmd.exe", {"/d", "/c", match.path}};
        case K::PowerShell:
            return {"powershell.exe", {"-NoProfile", "-File", match.path}};
        case K::NotFound:
            break;
    }
    return {std::string(program), {}};
}

// With ':' as separator, "a::b" gives "a", "" and "b". With quoted lists and ';', "x;y" in quotes
// followed by ;z gives x;y and z, and a quote left open reaches to the end of the value.
std::vector<std::string> split_path_list(std::string_view value, const Platform& platform) {
    std::vector<std::string> out;
    std::string cur;
    bool quoted = false;
    for (char c : value) {
        if (platform.quoted_lists && c == '"') {
            quoted = !quoted;
        } else if (c == platform.list_separator && !quoted) {
            out.push_back(std::move(cur));
            // A moved-from string has an unspecified value, so it is cleared before the next entry
            // is gathered.
            cur.clear();
        } else {
            cur += c;
        }
    }
    // The last entry has no separator after it. Pushing it unconditionally means an empty value
    // yields one empty entry, not an empty list.
    out.push_back(std::move(cur));
    return out;
}

std::vector<std::string> path_dirs(const Platform& platform, const env::Source& environment) {
    std::optional<std::string> raw = environment.get_raw("PATH");
    // Unset differs from empty: an unset PATH gives no folders, an empty one gives a single empty
    // folder name, which `join` turns into the bare file name.
    if (!raw) return {};
    return split_path_list(*raw, platform);
}

std::vector<std::string> path_dirs() { return path_dirs(native_platform(), env::process()); }

std::vector<std::string> pathext_list(const Platform& platform, const env::Source& environment) {
    auto value = environment.get("PATHEXT");
    // Only a failed read brings the defaults; a PATHEXT that is set but empty gives an empty list.
    if (!value.ok()) return platform.default_pathext;
    std::vector<std::string> out;
    std::string_view rest = *value;
    while (true) {
        size_t semi = rest.find(';');
        // "exe; .Bat;;" yields ".exe" and ".Bat". After the last semicolon `semi` is npos, so
        // `substr` takes all that remains.
        std::string_view piece = text::trim(rest.substr(0, semi));
        if (!piece.empty()) out.push_back(piece.front() == '.' ? std::string(piece) : "." + std::string(piece));
        if (semi == std::string_view::npos) break;
        rest.remove_prefix(semi + 1);
    }
    return out;
}

std::vector<std::string> pathext_list() { return pathext_list(native_platform(), env::process()); }

ResolvedProgram resolve_program(std::string_view program, const Platform& platform,
                                const env::Source& environment) {
    // A program that is not valid UTF-8 is searched by its lossy text, but a miss hands
    // back the caller's bytes untouched.
    std::string text = text::is_utf8(program) ? std::string(program) : text::lossy_utf8(program);
    ProgramMatch match = search_program(text, path_dirs(platform, environment),
                                        pathext_list(platform, environment), platform);
    return launch_form(match, program);
}

ResolvedProgram resolve_program(std::string_view program) {
    return resolve_program(program, native_platform(), env::process());
}

namespace {

// The process environment with a child's entries laid over it, the later of two entries of
// one name winning: the environment the child is started with.
class ChildSource : public env::Source {
public:
    // Keeps a reference, not a copy, so the overlay must outlive this object.
    explicit ChildSource(const std::vector<std::pair<std::string, std::string>>& overlay) : overlay_(overlay) {}
    std::optional<std::string> get_raw(std::string_view name) const override {
        // Walking backwards finds the later duplicate first: PATH=/a followed by PATH=/b gives /b.
        // An entry with an empty value still hides the process's own.
        for (auto it = overlay_.rbegin(); it != overlay_.rend(); ++it)
            if (it->first == name) return it->second;
        return env::get_raw(name);
    }

private:
    const std::vector<std::pair<std::string, std::string>>& overlay_;
};

}  // namespace

ResolvedProgram resolve_program(std::string_view program,
                                const std::vector<std::pair<std::string, std::string>>& child_env) {
    // The temporary source lives until the call returns, and the result owns its strings, so
    // nothing refers to `child_env` afterwards.
    return resolve_program(program, native_platform(), ChildSource(child_env));
}

}  // namespace winprog
