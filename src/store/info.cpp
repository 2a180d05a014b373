#include "store/info.hpp"

#include <algorithm>
#include <chrono>

#include <unistd.h>

#include "common/jsonrec.hpp"
#include "store/storefile.hpp"

// The number form is tried first, then the text form; anything else is no pid.
template <>
struct jsonrec::Codec<info::PidValue> {
    static Result<info::PidValue, Error> read(const Json& v, const Ctx&) {
        if (v.is_number_unsigned() && v.get<uint64_t>() <= UINT32_MAX)
            return info::PidValue::Number(static_cast<uint32_t>(v.get<uint64_t>()));
        if (v.is_string()) return info::PidValue::Text(v.get<std::string>());
        return err(std::string("data did not match any variant of untagged enum PidValue"));
    }
    static Json write(const info::PidValue& p) {
        if (const auto* n = std::get_if<uint32_t>(&p.value)) return *n;
        return std::get<std::string>(p.value);
    }
};

ORVO_RECORD(info::PsycheHostError)
ORVO_RECORD(info::InfoJson)

ORVO_RECORD_TABLE(info::PsycheHostError, "PsycheHostError",
                  field("reason", &R::reason), field("ts", &R::ts), field("attempts", &R::attempts))

namespace {
constexpr auto Opt = jsonrec::Presence::Optional;
constexpr auto Def = jsonrec::Presence::Default;
constexpr auto Skip = jsonrec::Write::SkipIfNone;
}  // namespace

// The first nine values must be there in the array form; later ones may be cut off.
ORVO_RECORD_TABLE(info::InfoJson, "InfoJson",
                  field("id", &R::id), field("started", &R::started), field("pid", &R::pid),
                  field("session_id", &R::session_id), field("state", &R::state),
                  field("parent_pid", &R::parent_pid, Opt, Skip), field("cwd", &R::cwd, Opt, Skip),
                  field("status", &R::status, Opt, Skip),
                  field("last_active_ms", &R::last_active_ms, Opt, Skip),
                  field("driven_by", &R::driven_by, Def, Skip),
                  field("viewer_count", &R::viewer_count, Def, Skip),
                  field("rest_state", &R::rest_state, Def, Skip),
                  field("dormant_since_ms", &R::dormant_since_ms, Def, Skip),
                  field("auto_suspend_after_ms", &R::auto_suspend_after_ms, Def, Skip),
                  field("resources", &R::resources, Def, Skip),
                  field("home_subnet", &R::home_subnet, Def, Skip),
                  field("adapter", &R::adapter, Def, Skip),
                  field("psyche_host_error", &R::psyche_host_error, Def, Skip),
                  field("controllable", &R::controllable, Def, Skip),
                  field("input_backpressure", &R::input_backpressure, Def, Skip))

namespace info {

namespace {

constexpr int kReadAttempts = 5;

}  // namespace

Result<InfoJson, std::string> parse_info(std::string_view text) { return storefile::parse<InfoJson>(text); }

std::string info_to_text(const InfoJson& record) { return jsonrec::dump(jsonrec::to_json(record)); }

std::optional<InfoJson> read_info(const Path& folder) {
    const Path path = folder / "info.json";
    // A writer outside this system may not replace the file atomically: read again.
    for (int i = 0; i < kReadAttempts; ++i) {
        auto bytes = atomic::read_file(path);
        if (!bytes.ok()) continue;
        auto rec = parse_info(bytes.value());
        if (rec.ok()) return std::move(rec).value();
    }
    return std::nullopt;
}

namespace {

// Info records are rewritten at every change and rebuilt by the next one, so they are not
// forced to the device: a publish must not wait on a slow disk.
Status<IoError> write_info_within(const Path& folder, const InfoJson& record, std::chrono::milliseconds lock_wait) {
    atomic::WriteOptions opts;
    opts.durability = atomic::Durability::Unsynced;
    opts.lock_wait = lock_wait;
    const Path path = folder / "info.json";
    const std::string text = info_to_text(record);
    ORVO_TRY(atomic::check_reads_back(path, text, atomic::Access::Shared, atomic::read_back_by(&parse_info)));
    return atomic::atomic_write(path, text, opts);
}

}  // namespace

Status<IoError> write_info(const Path& folder, const InfoJson& record) {
    return write_info_within(folder, record, atomic::kLockWait);
}

Status<IoError> update_info(const Path& folder, const std::function<void(InfoJson&)>& change,
                            std::chrono::milliseconds lock_wait) {
    const auto deadline = std::chrono::steady_clock::now() + lock_wait;
    // Not even the lock file is made in a folder that someone else can change.
    ORVO_TRY(atomic::check_store_folders(folder));
    const Path lock_path = folder / ".info.lock";
    auto opened = atomic::open_lock_file(lock_path);
    if (!opened.ok()) return err(std::move(opened).error());
    // Held until the end of the update; closing the file releases it.
    auto lock = atomic::lock_exclusive_until(opened.value(), deadline, lock_wait, lock_path);
    if (!lock.ok()) return err(std::move(lock).error());
    auto record = read_info(folder);
    if (!record)
        return err(ioerr::make(ioerr::Kind::NotFound, "info.json absent or unreadable"));
    change(*record);
    // The temporary file's lock shares what is left of the same bound.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return write_info_within(folder, *record, std::max(left, std::chrono::milliseconds(0)));
}

Status<IoError> set_driven_by(const Path& folder, std::optional<std::string> by) {
    return update_info(folder, [&](InfoJson& r) { r.driven_by = std::move(by); });
}

Status<IoError> set_viewer_count(const Path& folder, uint32_t count) {
    return update_info(folder, [&](InfoJson& r) {
        if (count == 0) r.viewer_count.reset();
        else r.viewer_count = count;
    });
}

Status<IoError> set_input_backpressure(const Path& folder, bool on) {
    return update_info(folder, [&](InfoJson& r) {
        if (on) r.input_backpressure = true;
        else r.input_backpressure.reset();
    });
}

}  // namespace info
