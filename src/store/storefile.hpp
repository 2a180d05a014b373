// Reading a store's JSON file, the same for every store: the text must be UTF-8 and read as
// the store's record, and a load forgives a file that is missing, unreadable or refused by
// starting from the empty store (the next save writes a good one).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "common/jsonrec.hpp"
#include "common/result.hpp"
#include "store/atomic.hpp"

namespace storefile {

// Error: "stream did not contain valid UTF-8".
Status<std::string> require_utf8(std::string_view text);

// The record `T` a store file's text holds. Errors: require_utf8's, or the record's.
template <class T>
Result<T, std::string> parse(std::string_view text) {
    if (auto u = require_utf8(text); !u.ok()) return err(std::move(u).error());
    return jsonrec::from_text<T>(text);
}

// What `parse(text) -> Result<T, std::string>` makes of the file at `path`, or an empty `T`
// when the file does not read or does not parse. A file in a folder that someone else can
// change does not read (atomic::read_store_file): whoever can change the folder can put
// their own members or seeds there, and the save that follows is refused anyway. `parse` is
// given the file's bytes as a std::string& it may take (to wipe them).
template <class T, class Parse>
T load_or_empty(const atomic::Path& path, Parse parse) {
    auto bytes = atomic::read_store_file(path);
    if (!bytes.ok()) return {};
    auto store = parse(bytes.value());
    if (!store.ok()) return {};
    return std::move(store).value();
}

}  // namespace storefile
