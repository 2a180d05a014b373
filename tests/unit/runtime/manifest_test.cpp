/*
 * Checks that manifest text is read, validated and held as written, and that each refusal carries
 * the expected kind, message and place. A table of failing documents covers reading errors and
 * validation rules, a table of document builders drives the nesting bound from both sides, and the
 * remaining tests load good documents and inspect the fields. The documents mostly join a snippet
 * to one minimal adapter table, and the side it is joined on matters: text put after that table
 * continues [adapter] until a new header, while text put before it holds top-level keys.
 */
#include "runtime/manifest.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using manifest::Manifest;
using manifest::ManifestError;
using Kind = ManifestError::Kind;

const std::string kAdapter =
    "[adapter]\nname = \"mock\"\nversion = \"1\"\nmin_orvo_core_version = \"0\"\n";

// For documents that must load. A failure is recorded together with the document, and the caller
// goes on with a default Manifest, so checks that follow may fail as well or throw from at().
Manifest load_ok(const std::string& doc) {
    auto r = Manifest::from_toml_str(doc);
    if (!r.ok()) {
        ADD_FAILURE() << "load failed: " << r.error().debug() << "\n" << doc;
        return {};
    }
    return std::move(r).value();
}

// One document that must be refused. The kind says which stage refuses it, and so which field of
// the error holds the text to compare.
struct FailCase {
    const char* name;
    std::string doc;
    Kind kind;
    std::string message;  // the reader's message (Parse) or the rule's message (Validation)
};

// Every reading failure and every validation rule, with its exact text.
const FailCase kFailures[] = {
    // Document and adapter.
    {"no_adapter", "", Kind::Parse, "missing field `adapter`"},
    {"adapter_case_differs", "[Adapter]\nname='m'\nversion='1'\nmin_orvo_core_version='0'\n",
     Kind::Parse, "missing field `adapter`"},
    {"failing_entry_before_missing_key", "session = 5\n", Kind::Parse,
     "invalid type: integer `5`, expected struct Session"},
    {"adapter_missing_name_and_version", "[adapter]\nmin_orvo_core_version = '0'\n", Kind::Parse,
     "missing field `name`"},
    {"adapter_missing_min_version", "[adapter]\nname = 'm'\nversion = '1'\n", Kind::Parse,
     "missing field `min_orvo_core_version`"},
    {"version_integer", "[adapter]\nname='m'\nversion=1\nmin_orvo_core_version='0'\n", Kind::Parse,
     "invalid type: integer `1`, expected a string"},
    // Document order decides the first failure, not the parser's key order.
    {"document_order", "[adapter]\nversion = 1\nkind = 'x'\nname='m'\nmin_orvo_core_version='0'\n",
     Kind::Parse, "invalid type: integer `1`, expected a string"},
    {"hostable_types_string", kAdapter + "hostable_types = 'x'\n", Kind::Parse,
     "invalid type: string \"x\", expected a sequence"},
    {"hostable_types_element", kAdapter + "hostable_types = ['a', 1]\n", Kind::Parse,
     "invalid type: integer `1`, expected a string"},
    {"adapter_empty_array", "adapter = []\n", Kind::Parse,
     "invalid length 0, expected struct Adapter with 7 elements"},
    {"adapter_array_of_one", "adapter = ['mock']\n", Kind::Parse,
     "invalid length 2, expected struct Adapter with 7 elements"},
    {"adapter_array_of_three", "adapter = ['mock', 'harness', '1']\n", Kind::Parse,
     "invalid length 3, expected struct Adapter with 7 elements"},
    {"adapter_float", "adapter = 1.5\n", Kind::Parse,
     "invalid type: floating point `1.5`, expected struct Adapter"},
    // Enumeration values.
    {"kind_capital", kAdapter + "kind = 'Harness'\n", Kind::Parse,
     "unknown variant `Harness`, expected `harness` or `shell`"},
    {"kind_empty_table", kAdapter + "kind = {}\n", Kind::Parse,
     "wanted exactly 1 element, found 0 elements"},
    {"kind_two_entries", kAdapter + "kind = { shell = {}, harness = {} }\n", Kind::Parse,
     "wanted exactly 1 element, more than 1 element"},
    {"kind_integer", kAdapter + "kind = 1\n", Kind::Parse, "wanted string or table"},
    {"kind_unknown_table_key", kAdapter + "kind = { bash = {} }\n", Kind::Parse,
     "unknown variant `bash`, expected `harness` or `shell`"},
    {"kind_entry_not_empty_table", kAdapter + "kind = { shell = { a = 1 } }\n", Kind::Parse,
     "expected empty table"},
    {"kind_entry_not_empty_array", kAdapter + "kind = { shell = [1] }\n", Kind::Parse,
     "expected empty array"},
    {"kind_entry_scalar", kAdapter + "kind = { shell = 1 }\n", Kind::Parse,
     "expected table, found integer"},
    {"broadcast_underscore", kAdapter + "kind='shell'\n[shell]\nspawn='s'\nbroadcast='same_node'\n",
     Kind::Parse, "unknown variant `same_node`, expected one of `subnet`, `same-node`, `none`"},
    {"inject_idle_second_element", kAdapter + "[inject]\nidle = ['pty', 'tcp']\n", Kind::Parse,
     "unknown variant `tcp`, expected one of `pty`, `hook`, `relay`, `http`"},
    {"inject_idle_capital", kAdapter + "[inject]\nidle = ['PTY']\n", Kind::Parse,
     "unknown variant `PTY`, expected one of `pty`, `hook`, `relay`, `http`"},
    {"capability_approval", kAdapter + "kind='shell'\n[shell]\nspawn='s'\n[shell.capabilities.x]\n"
                                       "require_approval = 'Always'\n",
     Kind::Parse, "unknown variant `Always`, expected one of `none`, `remembered`, `always`"},
    {"over_cap_capital", kAdapter + "kind='shell'\n[shell]\nspawn='s'\nover_cap='Approve'\n",
     Kind::Parse, "unknown variant `Approve`, expected `reject` or `approve`"},
    {"over_cap_boolean", kAdapter + "kind='shell'\n[shell]\nspawn='s'\nover_cap=true\n", Kind::Parse,
     "wanted string or table"},
    // Session, roles, identity.
    {"role_without_command", kAdapter + "[session.self]\nCommand = 'x'\n", Kind::Parse,
     "missing field `command`"},
    {"role_empty_array", kAdapter + "[session]\nself = []\n", Kind::Parse,
     "invalid length 0, expected struct SessionRole with 6 elements"},
    {"role_integer", kAdapter + "[session]\nself = 5\n", Kind::Parse,
     "invalid type: integer `5`, expected struct SessionRole"},
    {"role_detach_string", kAdapter + "[session.self]\ncommand='x'\ndetach='yes'\n", Kind::Parse,
     "invalid type: string \"yes\", expected a boolean"},
    {"session_string", "session = \"a\\\"b\"\n" + kAdapter, Kind::Parse,
     "invalid type: string \"a\\\"b\", expected struct Session"},
    {"session_array_integer", "session = [1]\n" + kAdapter, Kind::Parse,
     "invalid type: integer `1`, expected a string"},
    {"commune_dir_datetime", kAdapter + "[session]\ncommune_dir = 1979-05-27T07:32:00Z\n",
     Kind::Parse, "invalid type: map, expected a string"},
    {"identity_empty_array", "identity = []\n" + kAdapter, Kind::Parse,
     "invalid length 0, expected struct Identity with 2 elements"},
    {"identity_datetime", "identity = 1979-05-27\n" + kAdapter, Kind::Parse,
     "missing field `session_id_source`"},
    {"identity_without_source", kAdapter + "[identity]\nparent_ancestor_name = 'p'\n", Kind::Parse,
     "missing field `session_id_source`"},
    // Maps and lists.
    {"hints_table", "hints = {}\n" + kAdapter, Kind::Parse, "invalid type: map, expected a sequence"},
    {"hooks_integer", "hooks = 5\n" + kAdapter, Kind::Parse,
     "invalid type: integer `5`, expected a map"},
    // A date-time read as a table is one entry under a reserved key, so a map reads that entry.
    {"hooks_datetime", "hooks = 1979-05-27\n" + kAdapter, Kind::Parse,
     "invalid type: string \"1979-05-27\", expected struct Hook"},
    {"kind_datetime", kAdapter + "kind = 07:32:00\n", Kind::Parse,
     "unknown variant `$__orvo_private_datetime`, expected `harness` or `shell`"},
    {"hook_without_fires", kAdapter + "[hooks.h]\nreads = []\n", Kind::Parse,
     "missing field `fires`"},
    {"hint_without_text", kAdapter + "[[hints]]\nkeywords = ['k']\n", Kind::Parse,
     "missing field `text`"},
    {"env_without_direction", kAdapter + "[env.X]\nvalue = 'v'\n", Kind::Parse,
     "missing field `direction`"},
    {"profiles_integer", "profiles = 1\n" + kAdapter, Kind::Parse,
     "invalid type: integer `1`, expected a map"},
    // Integers and their ranges.
    {"window_turns_negative", kAdapter + "[digest]\nextractor='e'\nsource='s'\nwindow_turns=-1\n",
     Kind::Parse, "invalid value: integer `-1`, expected u64"},
    {"window_turns_string", kAdapter + "[digest]\nextractor='e'\nwindow_turns='1'\n", Kind::Parse,
     "invalid type: string \"1\", expected u64"},
    {"max_instances_over_u32",
     kAdapter + "kind='shell'\n[shell]\nspawn='s'\nmax_instances_per_owner=4294967296\n", Kind::Parse,
     "invalid value: integer `4294967296`, expected u32"},
    {"close_timeout_negative", kAdapter + "kind='shell'\n[shell]\nspawn='s'\nclose_timeout_ms=-1\n",
     Kind::Parse, "invalid value: integer `-1`, expected u64"},
    // Shell and the remaining tables.
    {"shell_empty_array", "shell = []\n" + kAdapter + "kind='shell'\n", Kind::Parse,
     "invalid length 0, expected struct Shell with 16 elements"},
    {"shell_without_spawn", kAdapter + "kind='shell'\n[shell]\nephemeral = true\n", Kind::Parse,
     "missing field `spawn`"},
    {"shell_ephemeral_string", kAdapter + "kind='shell'\n[shell]\nspawn='s'\nephemeral='true'\n",
     Kind::Parse, "invalid type: string \"true\", expected a boolean"},
    {"sensory_array_of_string", kAdapter + "kind='shell'\n[shell]\nspawn='s'\nsensory=['audio']\n",
     Kind::Parse, "invalid type: string \"audio\", expected a sequence"},
    {"capabilities_array", kAdapter + "kind='shell'\n[shell]\nspawn='s'\ncapabilities=[]\n",
     Kind::Parse, "invalid type: sequence, expected a map"},
    {"translation_binary_empty_array", "message-idle-translation-binary = []\n" + kAdapter,
     Kind::Parse, "invalid length 0, expected struct IdleTranslationBinary with 1 element"},
    {"translation_binary_without_path",
     kAdapter + "[message-idle-translation-binary]\n\"path \" = 'x'\n", Kind::Parse,
     "missing field `path`"},
    {"history_empty_array", "history = []\n" + kAdapter, Kind::Parse,
     "invalid length 0, expected struct History with 4 elements"},
    {"update_empty_array", "update = []\n" + kAdapter, Kind::Parse,
     "invalid length 0, expected struct Update with 9 elements"},
    {"update_without_avenue", kAdapter + "[update]\ncommand='c'\nrepo='r'\n", Kind::Parse,
     "missing field `avenue`"},
    {"update_self_verifies_string", kAdapter + "[update]\navenue='delegated'\ncommand='c'\n"
                                               "self_verifies='true'\n",
     Kind::Parse, "invalid type: string \"true\", expected a boolean"},
    // Validation rules, in their order.
    {"name_blank", "[adapter]\nname='   '\nversion=''\nmin_orvo_core_version='0'\n", Kind::Validation,
     "adapter.name must not be empty"},
    {"version_blank", "[adapter]\nname='mock'\nversion='\t'\nmin_orvo_core_version='0'\n",
     Kind::Validation, "adapter 'mock': version must not be empty"},
    {"shell_kind_without_table", kAdapter + "kind = 'shell'\n", Kind::Validation,
     "shell adapter 'mock' is missing its [shell] section"},
    {"harness_with_shell", kAdapter + "[shell]\nspawn='s'\n", Kind::Validation,
     "harness adapter 'mock' must not declare a [shell] section (set kind = \"shell\")"},
    {"tunnel_protocol_without_enable",
     kAdapter + "kind='shell'\n[shell]\nspawn='s'\n[shell.tunnel]\nprotocol='p'\n"
                "[shell.capabilities.a]\nclass_key='k'\n",
     Kind::Validation,
     "[shell.tunnel]: `protocol` label needs `enable = true` \u2014 the label only describes an "
     "enabled tunnel's opaque wire"},
    {"class_key_ungated_first_by_name",
     kAdapter + "kind='shell'\n[shell]\nspawn='s'\n[shell.capabilities.b]\nclass_key='k'\n"
                "[shell.capabilities.a]\nclass_key='k'\nrequire_approval='none'\n",
     Kind::Validation,
     "[shell.capabilities.a]: `class_key` needs a gated `require_approval` (remembered|always) "
     "\u2014 a class key only scopes a grant"},
    {"history_fetcher", kAdapter + "[history]\nstrategy='fetcher'\n", Kind::Validation,
     "[history] strategy = \"fetcher\" requires `fetcher`"},
    {"history_locate_normalize", kAdapter + "[history]\nstrategy='locate_normalize'\nlocate_template='t'\n",
     Kind::Validation,
     "[history] strategy = \"locate_normalize\" requires both `locate_template` and "
     "`normalize_command`"},
    {"digest_extractor_blank", kAdapter + "[digest]\nextractor='  '\n", Kind::Validation,
     "[digest] requires a non-empty `extractor` command"},
    {"digest_without_source",
     kAdapter + "[history]\nstrategy='native'\n[digest]\nextractor='e'\n", Kind::Validation,
     "[digest] needs `source` (own-source) or a [history] `locate_template` to read from (a "
     "log-less adapter pushes via `api digest-entry` and declares no [digest])"},
    {"digest_window_turns_zero", kAdapter + "[digest]\nextractor='e'\nsource='s'\nwindow_turns=0\n",
     Kind::Validation, "[digest] `window_turns` must be greater than 0"},
    {"translation_binary_blank", kAdapter + "[message-idle-translation-binary]\npath=' '\n",
     Kind::Validation,
     "[message-idle-translation-binary] `path` must be non-empty (omit the table entirely for no "
     "translation binary)"},
    {"env_inject_without_value_first_by_name",
     kAdapter + "[env.B]\ndirection='inject'\n[env.A]\ndirection='inject'\n[update]\navenue='delegated'\n",
     Kind::Validation, "[env.A] direction = \"inject\" requires a `value`"},
    {"update_delegated", kAdapter + "[update]\navenue='delegated'\n", Kind::Validation,
     "[update] avenue = \"delegated\" requires `command`"},
    {"update_file_pull_repo", kAdapter + "[update]\navenue='file_pull'\n", Kind::Validation,
     "[update] avenue = \"file_pull\" requires `repo`"},
    {"update_file_pull_signing_key", kAdapter + "[update]\navenue='file_pull'\nrepo='r'\n",
     Kind::Validation,
     "[update] avenue = \"file_pull\" requires `signing_key` (adapter content signing)"},
    {"update_gh_release", kAdapter + "[update]\navenue='gh_release'\nsigning_key='k'\n",
     Kind::Validation,
     "[update] avenue = \"gh_release\" requires `repo` (the user/repo whose GitHub releases ship "
     "updates)"},
};

// The texts are compared whole, so rewording a message means changing its row. For structs written
// as arrays the length in the message is the position of the first required field that is missing,
// not always the number of elements: adapter = ['mock'] reports 2, because kind, at position 1,
// has a default and version, at position 2, has none.
TEST(Manifest, FailuresCarryTheirExactText) {
    for (const auto& c : kFailures) {
        SCOPED_TRACE(c.name);
        auto r = Manifest::from_toml_str(c.doc);
        // Going on with the next row, instead of asserting, lets one run report each document that
        // loads by mistake.
        if (r.ok()) {
            ADD_FAILURE() << "loaded";
            continue;
        }
        EXPECT_EQ(r.error().kind, c.kind) << r.error().debug();
        // The field is picked by the expected kind. When the kinds differ, the check above has
        // already failed and this one compares a field the error may not have filled.
        const std::string& got = c.kind == Kind::Parse ? r.error().parse.message : r.error().text;
        EXPECT_EQ(got, c.message);
    }
}

// Covers the key path, line and column that go with a parse error, then input that must come back
// as an error and not bring the process down.
TEST(Manifest, ParseErrorsNameTheirPlace) {
    auto r = Manifest::from_toml_str(kAdapter + "\n[session.self]\ncwd = 'x'\n");
    ASSERT_FALSE(r.ok());
    const auto& e = r.error().parse;
    // The path names the table that lacks the key, not the missing key itself.
    EXPECT_EQ(e.keys, (std::vector<std::string>{"session", "self"}));
    // rfind with position 0 is a starts-with test: it returns 0 only if the text begins with this
    // prefix. What follows the key path is left open.
    EXPECT_EQ(e.to_string().rfind("missing field `command` (key `session.self`", 0), 0u)
        << e.to_string();

    r = Manifest::from_toml_str(kAdapter + "[inject]\nidle = ['pty', 'tcp']\n");
    ASSERT_FALSE(r.ok());
    // An array element adds its index, counted from zero, as a path part of its own: 'tcp' is the
    // second element, hence [1].
    EXPECT_EQ(r.error().parse.keys, (std::vector<std::string>{"inject", "idle", "[1]"}));
    EXPECT_EQ(r.error().parse.line, 6u);
    EXPECT_EQ(r.error().parse.column, 16u);

    // Invalid TOML (a key written twice included) is refused by the parser itself, with its
    // position, and never validated.
    for (std::string doc : {std::string("[adapter\n"), kAdapter + "name = 'again'\n",
                            std::string("[adapter]\nname=''\nversion=''\nmin_orvo_core_version='0'\nx = = 1\n")}) {
        SCOPED_TRACE(doc);
        auto p = Manifest::from_toml_str(doc);
        ASSERT_FALSE(p.ok());
        // The third document also has a blank name and version, which validation would refuse.
        // Getting Parse shows that the syntax error is met first.
        EXPECT_EQ(p.error().kind, Kind::Parse);
        // The wording belongs to the TOML parser, so only its presence is checked, along with a
        // line number.
        EXPECT_FALSE(p.error().parse.message.empty());
        EXPECT_TRUE(p.error().parse.line.has_value());
    }

    // Hostile text is refused as a parse failure, never a crash.
    const std::string deep = "x = " + std::string(5000, '[') + std::string(5000, ']') + "\n";
    // The length 6 keeps the NUL byte in the string; built from the literal alone it would end
    // after "a = 1". The byte \xff in the second document can never occur in UTF-8, which TOML
    // requires.
    for (std::string doc : {deep + kAdapter, kAdapter + "name2 = \"\xff\"\n",
                            kAdapter + std::string("a = 1\0", 6) + "\n"}) {
        auto p = Manifest::from_toml_str(doc);
        ASSERT_FALSE(p.ok());
        EXPECT_EQ(p.error().kind, Kind::Parse);
    }
    // Nesting the parser accepts is held in full.
    const std::string nested = "[profiles]\nx = " + std::string(100, '[') + std::string(100, ']') + "\n";
    // The outermost of the 100 arrays has exactly one element, the next array in.
    EXPECT_EQ(load_ok(kAdapter + nested).profiles.at("x").array.size(), 1u);

    // debug() puts the text in quotes and escapes the quotes inside it, so a message that quotes a
    // name can still be told from its surroundings.
    ManifestError v{Kind::Validation, {}, "a \"b\""};
    EXPECT_EQ(v.debug(), "Validation(\"a \\\"b\\\"\")");
    ManifestError u{Kind::UnknownProfile, {}, "p"};
    EXPECT_EQ(u.debug(), "UnknownProfile(\"p\")");
}

// A count of zero gives an empty string. The count is unsigned, so a caller that subtracts below
// zero asks for an enormous string instead of none.
std::string repeat(std::string_view part, size_t n) {
    std::string out;
    out.reserve(part.size() * n);
    for (size_t i = 0; i < n; ++i) out += part;
    return out;
}

// Every form of nesting, each generating a document whose deepest value sits `depth` levels
// down (keys of headers and of dotted keys, inline tables and arrays each count one level).
// A document goes before the adapter table, so that its top-level keys are the document's.
struct Nesting {
    const char* name;
    // A plain function pointer, so the builders have to be lambdas without captures. They subtract
    // fixed amounts from depth, and the last one needs at least 101: at 100 its pair count would
    // wrap round.
    std::string (*doc)(size_t depth);
    // Tells the test which line the error must name: the first one, or a later one.
    bool one_line;  // the level that goes too deep is on the first line
};

// The counts subtracted are the levels the fixed text already uses. In "[[profiles.k…]]" the name
// takes one level and the array's element another, so n - 2 keys follow; in "profiles.x = [[…]]"
// the outer array is itself the value at level 2, so n - 1 brackets end at level n. The table
// header must stay first and keep its key k, because the bound test takes it by index and walks
// down that key.
const Nesting kNestings[] = {
    {"table_header", [](size_t n) { return "[profiles" + repeat(".k", n - 1) + "]\n"; }, true},
    {"unknown_table_header", [](size_t n) { return "[x" + repeat(".x", n - 1) + "]\n"; }, true},
    {"array_of_tables_header", [](size_t n) { return "[[profiles" + repeat(".k", n - 2) + "]]\n"; }, true},
    {"quoted_header_keys", [](size_t n) { return "[ profiles" + repeat(" . 'k'", n - 1) + " ]\n"; }, true},
    {"dotted_key", [](size_t n) { return "profiles" + repeat(" . k", n - 1) + " = 1\n"; }, true},
    {"dotted_key_in_table", [](size_t n) { return "[strings]\nk" + repeat(".\"k\"", n - 2) + " = 1\n"; }, false},
    {"inline_tables", [](size_t n) { return "profiles = " + repeat("{ k = ", n - 1) + "1" + repeat(" }", n - 1) + "\n"; }, true},
    {"inline_dotted_key", [](size_t n) { return "profiles = { a = 1, k" + repeat(".k", n - 2) + " = 1 }\n"; }, true},
    {"arrays", [](size_t n) { return "profiles.x = " + repeat("[", n - 1) + repeat("]", n - 1) + "\n"; }, true},
    {"arrays_over_lines",
     [](size_t n) { return "strings.x = [\n" + repeat("[ 1, # ]]\n", n - 3) + repeat("]\n", n - 2); }, false},
    {"tables_in_arrays_under_a_header",
     [](size_t n) {
         // Past a header 100 deep, each "[{ b =" is two levels: the array's element and the
         // table's key; a one- or two-part key makes the sum come out exact.
         const size_t rest = n - 100, parts = rest % 2 == 1 ? 1 : 2, pairs = (rest - parts) / 2;
         // For n = 256 the rest is 156, so a two-part key and 77 pairs give 100 + 2 + 154 = 256.
         // For n = 257 the rest is 157, so a one-part key and 78 pairs give 100 + 1 + 156 = 257.
         return "[profiles" + repeat(".k", 99) + "]\n" + (parts == 1 ? "x" : "x.y") + " = " +
                repeat("[{ a = [], b = ", pairs) + "''" + repeat(" }]", pairs) + "\n";
     },
     false},
};

// Nesting far past what the reader holds is refused before parsing, as a parse failure with
// its place, instead of overflowing the stack of the parser or of the reader.
TEST(Manifest, DeepNestingIsRefusedBeforeParsing) {
    // Both depths are far beyond the bound, so what is tested is that the refusal comes before any
    // recursion over the nesting, not where the limit lies.
    for (size_t depth : {size_t{20000}, size_t{40000}}) {
        for (const auto& f : kNestings) {
            SCOPED_TRACE(testing::Message() << f.name << " at " << depth << " levels");
            auto r = Manifest::from_toml_str(f.doc(depth) + kAdapter);
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().kind, Kind::Parse);
            // The message spells out the limit, so changing the bound means changing this text
            // too.
            EXPECT_EQ(r.error().parse.message,
                      "recursion limit exceeded: nesting deeper than 256 levels of tables and arrays");
            // Both are optional, and the checks below dereference the line, so this has to stop
            // the test when either is missing.
            ASSERT_TRUE(r.error().parse.line && r.error().parse.column);
            // The forms that span lines stay well within the bound on their first line (100 levels
            // at the most), so the level that goes too deep must be reported further down.
            if (f.one_line) EXPECT_EQ(*r.error().parse.line, 1u) << r.error().debug();
            else EXPECT_GT(*r.error().parse.line, 1u) << r.error().debug();
        }
    }
}

// The bound is exact for every form: a document at the limit loads; one level more is
// refused. Brackets, braces and dots inside strings and comments are no nesting.
TEST(Manifest, NestingUpToTheBoundLoads) {
    // Pinned as a number because the refusal message contains it; the deepest header among the
    // builders, 100 levels, must also stay below it.
    ASSERT_EQ(manifest::kMaxNesting, 256u);
    for (const auto& f : kNestings) {
        SCOPED_TRACE(f.name);
        auto at_limit = Manifest::from_toml_str(f.doc(manifest::kMaxNesting) + kAdapter);
        EXPECT_TRUE(at_limit.ok()) << (at_limit.ok() ? "" : at_limit.error().debug());
        // A single extra level must tip each form over. Together with the load above, this catches
        // a count that is off by one in either direction.
        auto over = Manifest::from_toml_str(f.doc(manifest::kMaxNesting + 1) + kAdapter);
        ASSERT_FALSE(over.ok());
        EXPECT_EQ(over.error().parse.message.rfind("recursion limit exceeded", 0), 0u)
            << over.error().debug();
    }

    // The header chain is held in full: 255 tables below `profiles`.
    Manifest m = load_ok(kNestings[0].doc(manifest::kMaxNesting) + kAdapter);
    // Points into the tree owned by m, so m must stay alive and unchanged during the walk.
    const manifest::TomlValue* v = &m.profiles.at("k");
    size_t below = 1;
    // The innermost table is the only empty one, which ends the walk. A level with some other key
    // in place of k would make at() throw.
    while (!v->table.empty()) {
        v = &v->table.at("k");
        ++below;
    }
    // The 256 levels are profiles itself and 255 tables named k. The count starts at 1 for the
    // first k and grows by one for each step down.
    EXPECT_EQ(below, manifest::kMaxNesting - 1);

    // 4000 opening brackets and braces and 2000 dots that are never closed. A scanner that took
    // them for nesting in any one place would pass the bound of 256 at once.
    const std::string many = repeat("[{.", 2000);
    const std::string q = "\"", qqq = "\"\"\"", lll = "'''";
    // Each entry hides the run where a scanner might lose track of where a string ends: after an
    // escaped quote, before an escaped quote followed by two more, in front of extra quotes at the
    // closing delimiter, in a comment inside an array, and in quoted keys and headers.
    Manifest s = load_ok(kAdapter + "[strings]\n" +
                         "a = " + q + many + "\\\"" + many + q + "  # " + many + "\n" +
                         "b = '" + many + "'\n" +
                         "c = " + qqq + "\n" + many + "\\" + qqq + "\n" + many + qqq + q + "\n" +
                         "d = " + lll + many + "\n''" + many + lll + "''\n" +
                         "e = [ # " + many + "\n  1979-05-27 07:32:00Z, 1.5e+3, -inf, " + q + many + q + ",\n]\n" +
                         "f = { " + q + many + q + " = 1, '" + many + "x'.x = 2 }\n" +
                         q + many + q + " . 'x' = 3\n" +
                         "[" + q + many + q + "]\n");
    EXPECT_EQ(s.strings.at("a").string, many + "\"" + many);
    // The newline right after the opening delimiter is dropped. The backslash makes the next quote
    // text, so the two after it do not close the string; of the four quotes at the end, the first
    // is text and the last three close.
    EXPECT_EQ(s.strings.at("c").string, many + qqq + "\n" + many + q);
    // A literal string has no escapes. Two quotes in a row are plain text, and of the five at the
    // end the first two belong to the value.
    EXPECT_EQ(s.strings.at("d").string, many + "\n''" + many + "''");
    // The date-time, 1.5e+3, -inf and the string; the trailing comma adds no element.
    EXPECT_EQ(s.strings.at("e").array.size(), 4u);
    EXPECT_EQ(s.strings.at("f").table.at(many + "x").table.at("x").integer, 2);
    // Spaces around the dot still make a dotted key, so this is a table under [strings]. The
    // header of the same name on the document's last line opens a separate top-level table and
    // leaves this one as it was.
    EXPECT_EQ(s.strings.at(many).table.at("x").integer, 3);
}

// Loads the smallest documents that pass and checks what fills the gaps.
TEST(Manifest, AbsentTablesTakeTheirDefaults) {
    Manifest m = load_ok(kAdapter);
    EXPECT_EQ(m.adapter.name, "mock");
    // The shared adapter table has no kind, so this is the default at work.
    EXPECT_EQ(m.adapter.kind, manifest::AdapterKind::Harness);
    EXPECT_TRUE(m.adapter.hostable_types.empty());
    EXPECT_TRUE(m.adapter.host_binaries.empty());
    EXPECT_FALSE(m.adapter.shortcut_basename);
    EXPECT_EQ(m.session, manifest::Session{});
    EXPECT_TRUE(m.hooks.empty() && m.env.empty() && m.profiles.empty() && m.strings.empty() &&
                m.hints.empty());
    EXPECT_FALSE(m.history || m.digest || m.inject || m.message_idle_translation_binary ||
                 m.identity || m.update || m.shell);

    // An empty [session], an empty array and a date-time all read as the default Session.
    for (const char* s : {"[session]\n", "session = []\n", "session = 1979-05-27\n"}) {
        SCOPED_TRACE(s);
        // The snippet has to go first: after the adapter table, "session = []" would be read as an
        // unknown key of [adapter] and the check would pass without testing anything.
        EXPECT_EQ(load_ok(s + kAdapter).session, manifest::Session{});
    }

    Manifest sh = load_ok(kAdapter + "kind = 'shell'\n[shell]\nspawn = 'run'\n");
    ASSERT_TRUE(sh.shell);
    // Only spawn is set by hand and the structs are compared whole, so a field that reads as
    // anything but its own default shows up here.
    manifest::Shell want;
    want.spawn = "run";
    EXPECT_EQ(*sh.shell, want);

    // A file_pull update is refused without repo and signing_key, so both are given, and only the
    // keys that may be left out are checked.
    Manifest up = load_ok(kAdapter + "[update]\navenue = 'file_pull'\nrepo='r'\nsigning_key='k'\n");
    EXPECT_FALSE(up.update->self_verifies || up.update->version_check || up.update->command);
}

// Many of the unknown keys are near misses of real ones with values of the wrong type, so a reader
// that matched names loosely would fail to load the document instead of merely reading a wrong
// value.
TEST(Manifest, UnknownKeysAreSkippedAtEveryLevel) {
    Manifest m = load_ok(
        "colour = 'red'\n"
        "message_idle_translation_binary = 5\n"
        "[adapter]\nname='mock'\nversion='1'\nmin_orvo_core_version='0'\ndescription = [1, {a = 2}]\n"
        "[extra]\nanything = 1979-05-27\n"
        "[session]\nother = { list = [1, 'x'] }\n"
        "\"self\" = { command = 'run', Cwd = 3 }\n"
        "[message-idle-translation-binary]\npath = 'tr'\n\"path \" = 1\n");
    EXPECT_EQ(m.adapter.name, "mock");
    ASSERT_TRUE(m.session.self);
    // The key is written in quotes in the document; a quoted key and a bare one with the same
    // characters are the same key.
    EXPECT_EQ(m.session.self->command, "run");
    // Cwd differs from cwd by its capital, so its integer is neither stored nor refused for its
    // type.
    EXPECT_FALSE(m.session.self->cwd);
    // Neither the spelling with underscores at the top level nor the key with a trailing space
    // replaces the real path.
    EXPECT_EQ(m.message_idle_translation_binary->path, "tr");

    Manifest sh = load_ok(kAdapter + "kind='shell'\n[shell]\nspawn='s'\nSpawn=1\n"
                                     "[shell.tunnel]\nenable=true\nprotocol='p'\nextra=[]\n");
    // A protocol without enable = true would be refused by validation, so the two are given
    // together.
    EXPECT_TRUE(sh.shell->tunnel.enable);
    EXPECT_EQ(sh.shell->tunnel.protocol, "p");
}

// A struct may be written as an array, filled in field order, and an enum value as a table with
// one key.
TEST(Manifest, SequenceFormsFillFieldsByPosition) {
    // An array may stop early once the fields without a default are filled: adapter gives four of
    // its seven. Elements past the last field are dropped, here the 99 after identity's two and
    // 'ignored' after the role's six.
    Manifest m = load_ok(
        "adapter = ['x', 'harness', '1', '0']\n"
        "identity = ['post_spawn', 'parent', 99]\n"
        "[session]\nself = ['run']\nresume = ['again', 'dir', 'guard', true, ['E'], ['k'], 'ignored']\n");
    EXPECT_EQ(m.adapter.name, "x");
    EXPECT_EQ(m.adapter.version, "1");
    EXPECT_EQ(m.adapter.min_orvo_core_version, "0");
    EXPECT_EQ(m.identity->session_id_source, manifest::SessionIdSource::PostSpawn);
    EXPECT_EQ(m.identity->parent_ancestor_name, "parent");
    manifest::SessionRole run;
    run.command = "run";
    EXPECT_EQ(m.session.self, run);
    // Filled by position, as the document is, so this line depends on the order in which
    // SessionRole declares its fields.
    manifest::SessionRole again{"again", "dir", "guard", true, {"E"}, {"k"}};
    EXPECT_EQ(m.session.resume, again);

    EXPECT_EQ(load_ok("session = ['a']\n" + kAdapter).session.commune_dir, "a");

    Manifest sh = load_ok(
        "adapter = ['mock', 'shell', '1', '0']\n"
        "shell = ['sh']\n");
    EXPECT_EQ(sh.adapter.kind, manifest::AdapterKind::Shell);
    EXPECT_EQ(sh.shell->spawn, "sh");
    EXPECT_EQ(sh.shell->over_cap, manifest::OverCap::Reject);

    // For an enum, { shell = {} } means the same as 'shell'. In sensory the outer array stands for
    // the struct and the inner one is its first field, a list; with a single pair of brackets the
    // string would land where a list is expected and be refused.
    Manifest sh2 = load_ok(kAdapter +
                           "kind = { shell = {} }\n"
                           "[shell]\nspawn='s'\ntunnel = []\nsensory = [['audio']]\n"
                           "over_cap = { approve = {} }\nbroadcast = 'none'\n"
                           "[shell.capabilities]\nb = {}\na = []\nc = 1979-05-27\n");
    EXPECT_EQ(sh2.adapter.kind, manifest::AdapterKind::Shell);
    EXPECT_EQ(sh2.shell->tunnel, manifest::Tunnel{});
    EXPECT_EQ(sh2.shell->sensory.types, (std::vector<std::string>{"audio"}));
    EXPECT_EQ(sh2.shell->over_cap, manifest::OverCap::Approve);
    EXPECT_EQ(sh2.shell->broadcast, manifest::Broadcast::None);
    ASSERT_EQ(sh2.shell->capabilities.size(), 3u);
    // b is written first in the document, but the map iterates by name. Rules that report the
    // first offender by name depend on this order.
    EXPECT_EQ(sh2.shell->capabilities.begin()->first, "a");
    // An empty table, an empty array and a date-time all give a capability with nothing set; the
    // date-time reads as a table whose one key is unknown and so skipped.
    for (const auto& [name, cap] : sh2.shell->capabilities) EXPECT_EQ(cap, manifest::ShellCapability{});
}

// Loading neither fills placeholders nor interprets [profiles] and [strings]; the values there
// keep their TOML type.
TEST(Manifest, MapsAndUninterpretedValuesKeepWhatWasWritten) {
    Manifest m = load_ok(kAdapter +
                         "[env.B]\ndirection='inject'\nvalue='{session_id}'\n"
                         "[env.A]\ndirection='read'\n"
                         "[[hints]]\ntext='t'\n"
                         "[inject]\nidle=['pty', 'hook']\n"
                         "[profiles]\nb = 1\na = 's'\nc = { x = [1.5, { y = true }], d = 1979-05-27 }\n"
                         "[strings]\nn = 2\nl = ['u', 3]\n");
    ASSERT_EQ(m.env.size(), 2u);
    EXPECT_EQ(m.env.begin()->first, "A");
    // The placeholder is still there: substitution happens when a harness spawn is prepared, not
    // when the manifest is read.
    EXPECT_EQ(m.env.at("B").value, "{session_id}");
    ASSERT_EQ(m.hints.size(), 1u);
    // Only text was written, so the other two fields hold their defaults.
    EXPECT_EQ(m.hints[0], (manifest::Hint{{}, "t", false}));
    // A list keeps the order of the document, unlike the maps, which go by name.
    EXPECT_EQ(m.inject->idle,
              (std::vector<manifest::InjectMethod>{manifest::InjectMethod::Pty, manifest::InjectMethod::Hook}));

    using V = manifest::TomlValue;
    // Collected by iterating, so the comparison checks the order as well as the set of names: the
    // document has b, a, c.
    std::vector<std::string> names;
    for (const auto& [k, v] : m.profiles) names.push_back(k);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(m.profiles.at("b").kind, V::Kind::Integer);
    EXPECT_EQ(m.profiles.at("b").integer, 1);
    EXPECT_EQ(m.profiles.at("a").string, "s");
    const V& c = m.profiles.at("c");
    ASSERT_EQ(c.kind, V::Kind::Table);
    EXPECT_EQ(c.table.at("d").kind, V::Kind::Date);
    // A date is kept as its text, with the kind telling it from an ordinary string.
    EXPECT_EQ(c.table.at("d").string, "1979-05-27");
    const V& x = c.table.at("x");
    ASSERT_EQ(x.array.size(), 2u);
    // 1.5 has an exact binary form, so comparing with == is sound here.
    EXPECT_EQ(x.array[0].floating, 1.5);
    EXPECT_TRUE(x.array[1].table.at("y").boolean);
    // One array may mix types: the string 'u' comes before this integer, and neither is converted.
    EXPECT_EQ(m.strings.at("l").array[1].integer, 3);
}

// These documents sit just inside a rule that the failure table shows being broken, such as
// window_turns = 1 where 0 is refused, or an empty locate_template where a missing one is refused.
TEST(Manifest, ValidationPassesWhatOnlyLooksSuspicious) {
    const std::string cases[] = {
        // Present but empty texts pass the presence rules.
        kAdapter + "[history]\nstrategy='locate_normalize'\nlocate_template=''\nnormalize_command=''\n",
        // A digest may read from any history's locate template.
        kAdapter + "[history]\nstrategy='native'\nlocate_template='t'\n[digest]\nextractor='e'\n"
                   "window_turns=1\narg_truncation=0\n",
        kAdapter + "[env.R]\ndirection='read'\n",
        kAdapter + "kind='shell'\n[shell]\nspawn=''\nmax_instances_per_owner=0\nclose_timeout_ms=0\n"
                   "[shell.capabilities.a]\nclass_key='k'\nrequire_approval='remembered'\n",
        // A harness without [session.self] is for harness preparation to report.
        kAdapter + "[session]\ncommune_dir='c'\n",
    };
    for (const auto& doc : cases) {
        SCOPED_TRACE(doc);
        // Loading already reports validation errors, so a document that breaks a rule fails here,
        // with its text printed.
        Manifest m = load_ok(doc);
        // Validates the loaded value once more by a direct call, so the rules must also accept a
        // manifest after it has been moved out of its result.
        EXPECT_TRUE(m.validate().ok());
    }
}

}  // namespace
