// Where the store keeps its files: the data home, the folders and files inside it, the
// folder of a hosted session (nested sessions included) and the local host label.
//
// Everything here is computation over environment variables and text: nothing reads,
// creates or checks anything on disk, and nothing is cached, so a changed variable takes
// effect at the next call. Every operation takes its environment through an env::Source
// (the process environment by default) so tests can inject one.
//
// Data home, in order:
//   1. ORVO_HOME when set, valid UTF-8 and non-empty, used unchanged (spaces are content,
//      a relative value stays relative to the current folder at the time of use);
//   2. $XDG_DATA_HOME/orvo-core when XDG_DATA_HOME is set, valid UTF-8, non-empty and
//      absolute (a relative value is ignored, as the XDG rules ask);
//   3. $HOME/.local/share/orvo-core when HOME is set and valid UTF-8 (an empty HOME gives the
//      relative path .local/share/orvo-core);
//   4. otherwise no data home: "XDG_DATA_HOME or HOME must be set: NotPresent", or
//      "...: NotUnicode(\"<value>\")" when HOME is not valid UTF-8.
// The `try_` forms give that text as an error; the plain forms stop the process with it
// (fatal), so callers that must not stop (the broker at bind time) use the `try_` forms.
//
// The tree under the data home:
//   identity/epoch, identity/roster.json, identity/subnet.json, identity/peer-addrs.json,
//   identity/machine-id, owlery/<session>/info.json and .info.lock, daemon-effects.log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/env.hpp"
#include "common/result.hpp"

namespace perch {

using Path = std::filesystem::path;

// How a session name nests under a parent session.
enum class NestClass : uint8_t {
    Plain = 0,         // not nested
    PsycheSuffix = 1,  // ends in "-psyche" and is longer than 7 bytes; parent: without it
    WSuffix = 2,       // "<parent>-w<digits>", the last "-w" not at the first byte
};

// The data home, or the text saying why there is none.
Result<Path, std::string> try_data_home(const env::Source& src = env::process());
// The data home that applies when ORVO_HOME is not usable, or the text why there is none.
Result<Path, std::string> try_default_data_home(const env::Source& src = env::process());

// As above; fatal when there is no data home.
Path data_home(const env::Source& src = env::process());
Path default_data_home(const env::Source& src = env::process());

// data_home/identity, and the identity files inside it. Fatal without a data home.
Path identity_dir(const env::Source& src = env::process());
Path epoch_path(const env::Source& src = env::process());
Path roster_path(const env::Source& src = env::process());
Path subnet_path(const env::Source& src = env::process());

// data_home/owlery. Fatal without a data home.
Path owlery_dir(const env::Source& src = env::process());

// nested_path(owlery_dir(), name, parent): the folder of a session's info record, or none
// when the name (or its parent) is not a single plain folder name. Fatal without a data
// home; a caller holding a data home already can use nested_path(home / "owlery", ...).
std::optional<Path> session_dir(std::string_view name, std::optional<std::string_view> parent,
                                const env::Source& src = env::process());

// The folders of the tree a file written in `dir` lives by, innermost first: `dir` itself
// and, when the path has the place of an identity folder ("identity") or of a session folder
// (right under "owlery", or in "owlery/PARENT/nested"), every folder above it up to the data
// home, since whoever can change one of them can swap the file's folder. Any other folder
// stands alone. A folder with no parent in the text has the current folder (".") above it.
std::vector<Path> tree_folders(const Path& dir);

// base/name for a plain name; base/PARENT/nested/name for a nested one, PARENT being the
// given parent or the one derived from the name. None when the name or the parent is empty,
// "." or "..", or holds "\", "/", ":" or a NUL byte. A parent given for a plain name is
// ignored.
std::optional<Path> nested_path(const Path& base, std::string_view name,
                                std::optional<std::string_view> parent);

// The class of a name; a w-name wins over a psyche suffix (scout-psyche-w12 is WSuffix).
NestClass nest_class(std::string_view name);

// The parent a name's class implies: none for Plain, and none when the name does not have
// the form of the class.
std::optional<std::string> nest_parent(std::string_view name, NestClass cls);

// True when the last "-w" in the name does not start at its first byte and is followed by
// one or more ASCII digits up to the end (a-w3-w is no w-name).
bool is_w_name(std::string_view name);

}  // namespace perch

namespace roster {

// The name of this machine: COMPUTERNAME when set, valid UTF-8 and non-blank after trimming
// Unicode white space; else the system host name (gethostname), trimmed; none when that is
// empty too. Declared here with the data-home rules so callers need not pull in the roster
// records; implemented in perch.cpp.
std::optional<std::string> host_label(const env::Source& src = env::process());

// As above with the system host name given (none: unavailable), for tests.
std::optional<std::string> host_label_with(const env::Source& src,
                                           const std::optional<std::string>& system_host_name);

}  // namespace roster
