/*
 * Works out paths and session nesting from environment variables and name text, without looking at
 * the disk. The identity and owlery paths all start from data_home, which ends the process when no
 * data home can be found. Session folders go through nested_path, which classes the name, finds
 * its parent and refuses parts that could lead out of the base folder. tree_folders goes the other
 * way, from a folder back up to the data home. The host label at the end is the one part that asks
 * the system for a value.
 */
#include "store/perch.hpp"

#include <climits>

#include <unistd.h>

#include "common/text.hpp"

namespace perch {

namespace {

constexpr std::string_view kPsyche = "-psyche";

// The value of a variable when set, valid UTF-8 and non-empty.
std::optional<std::string> usable(const env::Source& src, std::string_view name) {
    // A failed get covers unset and badly encoded values alike, so the caller moves on to its next
    // source.
    auto v = src.get(name);
    if (!v.ok() || v.value().empty()) return std::nullopt;
    return std::move(v).value();
}

bool is_plain_name(std::string_view s) {
    if (s.empty() || s == "." || s == "..") return false;
    // The length 4 is given because the set itself holds a NUL; measured as a C string it would
    // end after the colon, and names with a NUL would pass.
    return s.find_first_of(std::string_view("\\/:\0", 4)) == std::string_view::npos;
}

Path must(Result<Path, std::string> r) {
    if (!r.ok()) fatal(r.error());
    return std::move(r).value();
}

}  // namespace

Result<Path, std::string> try_default_data_home(const env::Source& src) {
    if (auto xdg = usable(src, "XDG_DATA_HOME")) {
        Path p(*xdg);
        // XDG asks to ignore a relative value.
        if (p.is_absolute()) return p / "orvo-core";
    }
    // Read directly and not through usable, since the message needs the error and an empty HOME is
    // accepted.
    auto home = src.get("HOME");
    if (!home.ok()) return err("XDG_DATA_HOME or HOME must be set: " + home.error().debug());
    return Path(home.value()) / ".local" / "share" / "orvo-core";
}

Result<Path, std::string> try_data_home(const env::Source& src) {
    if (auto v = usable(src, "ORVO_HOME")) return Path(*v);
    return try_default_data_home(src);
}

Path data_home(const env::Source& src) { return must(try_data_home(src)); }
Path default_data_home(const env::Source& src) { return must(try_default_data_home(src)); }

namespace {

// The folder above `p` in the path's text; "." when the text names none.
Path above(const Path& p) {
    // A bare "identity" has an empty parent text, and so has ".", so climbing a relative path
    // stops at "." and stays there.
    Path up = p.parent_path();
    return up.empty() ? Path(".") : up;
}

}  // namespace

std::vector<Path> tree_folders(const Path& dir) {
    // Normalizing comes first because the tests below compare folder names: "owlery/./s" must look
    // like "owlery/s". A bare root has no relative part and is left as it is.
    Path d = dir.lexically_normal();
    if (!d.has_filename() && d.has_relative_path()) d = d.parent_path();  // "a/b/" is "a/b"
    // How many folders above `d` belong to the tree: the data home and what lies between.
    size_t levels = 0;
    // For /d/owlery/p/nested/s these are nested, p and owlery, so four levels are added: nested,
    // p, owlery and /d. For /d/owlery/s, two are added: owlery and /d.
    const Path up1 = above(d), up2 = above(up1), up3 = above(up2);
    if (up1.filename() == "owlery") levels = 2;
    else if (up1.filename() == "nested" && up3.filename() == "owlery") levels = 4;
    else if (d.filename() == "identity") levels = 1;
    std::vector<Path> out{d};
    for (size_t i = 0; i < levels; ++i) out.push_back(above(out.back()));
    return out;
}

Path identity_dir(const env::Source& src) { return data_home(src) / "identity"; }
Path epoch_path(const env::Source& src) { return identity_dir(src) / "epoch"; }
Path roster_path(const env::Source& src) { return identity_dir(src) / "roster.json"; }
Path subnet_path(const env::Source& src) { return identity_dir(src) / "subnet.json"; }
Path owlery_dir(const env::Source& src) { return data_home(src) / "owlery"; }

std::optional<Path> session_dir(std::string_view name, std::optional<std::string_view> parent,
                                const env::Source& src) {
    return nested_path(owlery_dir(src), name, parent);
}

std::optional<Path> nested_path(const Path& base, std::string_view name,
                                std::optional<std::string_view> parent) {
    // Checked before any joining: ".." would climb out of the base, and joining an absolute path
    // would replace the base altogether.
    if (!is_plain_name(name)) return std::nullopt;
    NestClass cls = nest_class(name);
    if (cls == NestClass::Plain) return base / std::string(name);
    std::optional<std::string> p;
    // A given parent wins over the one in the name: scout-w3 with parent lead goes to
    // lead/nested/scout-w3, without one to scout/nested/scout-w3.
    if (parent) p = std::string(*parent);
    else p = nest_parent(name, cls);
    if (!p) return base / std::string(name);
    // A plain name can still imply a bad parent: "..-w1" passes the first check, but its parent is
    // "..".
    if (!is_plain_name(*p)) return std::nullopt;
    return base / *p / "nested" / std::string(name);
}

bool is_w_name(std::string_view name) {
    size_t at = name.rfind("-w");
    if (at == std::string_view::npos || at == 0) return false;
    std::string_view digits = name.substr(at + 2);
    if (digits.empty()) return false;
    // The digits are only looked at, not converted, so a long run of them cannot overflow.
    for (char c : digits)
        if (c < '0' || c > '9') return false;
    return true;
}

NestClass nest_class(std::string_view name) {
    // Tested first, so scout-psyche-w12 gets the parent scout-psyche and not scout. That parent is
    // used as a single folder name and is not nested further.
    if (is_w_name(name)) return NestClass::WSuffix;
    if (name.size() > kPsyche.size() && name.ends_with(kPsyche)) return NestClass::PsycheSuffix;
    return NestClass::Plain;
}

std::optional<std::string> nest_parent(std::string_view name, NestClass cls) {
    switch (cls) {
        case NestClass::Plain:
            return std::nullopt;
        case NestClass::PsycheSuffix:
            // The class comes from the caller and may not fit the name, so the form is tested
            // again before cutting.
            if (!name.ends_with(kPsyche)) return std::nullopt;
            return std::string(name.substr(0, name.size() - kPsyche.size()));
        case NestClass::WSuffix:
            if (!is_w_name(name)) return std::nullopt;
            // Cuts at the same last "-w" that is_w_name tested: a-w3-w12 gives a-w3.
            return std::string(name.substr(0, name.rfind("-w")));
    }
    return std::nullopt;
}

}  // namespace perch

namespace roster {

namespace {
std::optional<std::string> system_host_name() {
    char buf[HOST_NAME_MAX + 2] = {};
    // The buffer starts zeroed and its last byte is held back from the call, so the text is
    // terminated even if the name fills the rest.
    if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
    return std::string(buf);
}
}  // namespace

std::optional<std::string> host_label_with(const env::Source& src,
                                           const std::optional<std::string>& system_host_name) {
    if (auto v = src.get("COMPUTERNAME"); v.ok()) {
        std::string_view t = text::trim(v.value());
        if (!t.empty()) return std::string(t);
    }
    if (!system_host_name) return std::nullopt;
    // The host name goes into JSON and onto terminals: make it valid UTF-8 first.
    std::string name = text::lossy_utf8(*system_host_name);
    std::string_view t = text::trim(name);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

std::optional<std::string> host_label(const env::Source& src) {
    return host_label_with(src, system_host_name());
}

}  // namespace roster
