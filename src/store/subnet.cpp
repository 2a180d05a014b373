/*
 * Turns the subnet list into JSON and back, wiping the working buffers that hold seeds as it goes.
 * Loading runs from load through load_from to parse, which checks the UTF-8, builds a JSON
 * document and reads the records from it. Saving goes the other way, from records to document to
 * text, and hands that text to the atomic writer. A create changes only the list in memory, so the
 * caller must save afterwards to keep the new record.
 */
#include "store/subnet.hpp"

#include <sodium.h>

#include "common/encoding.hpp"
#include "common/jsonrec.hpp"
#include "store/atomic.hpp"
#include "store/storefile.hpp"

ORVO_RECORD(subnet::SubnetRecord)
ORVO_RECORD(subnet::SubnetStore)

ORVO_RECORD_TABLE(subnet::SubnetRecord, "SubnetRecord",
                  field("name", &R::name), field("seed_hex", &R::seed_hex), field("epoch", &R::epoch),
                  field("prev_seed_hex", &R::prev_seed_hex, Presence::Optional, Write::SkipIfNone),
                  field("user", &R::user, Presence::Optional, Write::SkipIfNone),
                  field("created", &R::created),
                  field("hide_new_endpoints", &R::hide_new_endpoints, Presence::Default))
ORVO_RECORD_TABLE(subnet::SubnetStore, "SubnetStore", field("subnets", &R::subnets, Presence::Default))

namespace subnet {

namespace {

// sodium_memzero is used because a compiler may drop a plain memset on memory that is about to be
// freed.
void wipe(std::string& s) {
    if (!s.empty()) sodium_memzero(s.data(), s.size());
}

// Wipes a buffer that held seeds once it is no longer needed.
struct Wiped {
    std::string text;
    ~Wiped() { wipe(text); }
};

// The strings of a document of the file (parsed or built) hold the seeds.
void wipe_strings(jsonrec::Json& v) {
    // get_ref reaches the document's own string, so the wipe hits the stored bytes and not a copy.
    if (v.is_string()) wipe(v.get_ref<std::string&>());
    else if (v.is_structured())
        for (auto& e : v) wipe_strings(e);
}

// The wipe sits in the destructor, so it also runs on early returns and exceptions.
struct WipedDoc {
    jsonrec::Doc doc;
    ~WipedDoc() { wipe_strings(doc.value); }
};

}  // namespace

SubnetRecord::~SubnetRecord() {
    wipe(seed_hex);
    if (prev_seed_hex) wipe(*prev_seed_hex);
}

std::string SubnetError::to_string() const {
    switch (kind) {
        case Kind::AlreadyExists: return "subnet already exists: " + text;
        case Kind::NotFound: return "subnet not found: " + text;
        case Kind::Io: break;
    }
    return "subnet store io: " + text;
}

Result<SubnetStore, std::string> SubnetStore::parse(std::string_view text) {
    if (auto u = storefile::require_utf8(text); !u.ok()) return err(std::move(u).error());
    auto parsed = jsonrec::parse(text);
    if (!parsed.ok()) return err(std::move(parsed).error());
    // The wrapper owns the tree before the records are read, so a refused document is wiped too.
    WipedDoc d{std::move(parsed).value()};
    return jsonrec::from_doc<SubnetStore>(d.doc);
}

SubnetStore SubnetStore::load_from(const Path& path) {
    return storefile::load_or_empty<SubnetStore>(path, [](std::string& bytes) {
        // Takes over the loader's buffer; it outlives the parse call that views it and is wiped on
        // return.
        const Wiped raw{std::move(bytes)};
        return parse(raw.text);
    });
}

SubnetStore SubnetStore::load(const env::Source& src) { return load_from(perch::subnet_path(src)); }

std::string SubnetStore::to_text() const { return jsonrec::dump_pretty(jsonrec::to_json(*this)); }

Status<SubnetError> SubnetStore::save_to(const Path& path) const {
    WipedDoc d;
    d.doc.value = jsonrec::to_json(*this);
    Wiped out{jsonrec::dump_pretty(d.doc.value)};
    // Passing parse gives the writer the same test of a readable file that loading uses.
    auto r = atomic::save_identity_file(path, out.text, atomic::Access::Private,
                                        atomic::read_back_by(&parse));
    if (!r.ok()) return err(SubnetError::Io(r.error().to_string()));
    return Unit{};
}

Status<SubnetError> SubnetStore::save(const env::Source& src) const {
    return save_to(perch::subnet_path(src));
}

const SubnetRecord* SubnetStore::find(std::string_view name) const {
    for (const auto& s : subnets)
        if (s.name == name) return &s;
    return nullptr;
}

Result<const SubnetRecord*, SubnetError> SubnetStore::create(std::string name,
                                                             std::span<const uint8_t, kSeedLen> seed,
                                                             uint64_t epoch) {
    // find only views the name, so it is still whole to move into the error or the record.
    if (find(name)) return err(SubnetError::AlreadyExists(std::move(name)));
    SubnetRecord rec;
    rec.name = std::move(name);
    rec.seed_hex = seed_hex(seed);
    rec.epoch = epoch;
    rec.created = now_unix_secs_text();
    subnets.push_back(std::move(rec));
    return &subnets.back();
}

std::string seed_hex(std::span<const uint8_t> bytes) {
    return encoding::hex_encode(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string unix_secs_text(std::chrono::system_clock::time_point t) {
    // The cast truncates toward zero: 1.9 s gives "1", while -0.5 s and -5 s both give "0".
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    return secs <= 0 ? std::string("0") : std::to_string(secs);
}

std::string now_unix_secs_text() { return unix_secs_text(std::chrono::system_clock::now()); }

}  // namespace subnet
