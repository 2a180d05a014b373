/*
 * Renders the chosen session role's command first, then the injected variables, both from one set
 * of substitution values, and returns at the first failure, so a caller never receives a
 * half-filled result.
 */
#include "runtime/harnesshost.hpp"

#include <fmt/format.h>

#include "runtime/runtime.hpp"

namespace harnesshost {

Result<PreparedSpawn, std::string> prepare_harness_spawn(std::string_view id,
                                                        std::string_view adapter_name,
                                                        std::string_view session_id,
                                                        const manifest::Manifest& m, bool resume) {
    if (m.adapter.kind != manifest::AdapterKind::Harness) {
        return err(fmt::format(
            "adapter '{}' is kind={}, not a harness \u2014 `orvo endpoint run` brings up harness "
            "endpoints",
            adapter_name, manifest::debug_name(m.adapter.kind)));
    }
    // Points into `m` rather than copying the role, so it can be reseated below.
    const std::optional<manifest::SessionRole>* role = &m.session.self;
    // A resume request without a `resume` role falls back to `self`; a manifest with only `resume`
    // passes the next check only when resuming.
    if (resume && m.session.resume) role = &m.session.resume;
    if (!*role) {
        return err(fmt::format("adapter '{}' declares no [session.self] \u2014 nothing to bring up",
                               adapter_name));
    }

    const runtime::Values values{
        {"id", std::string(id)},
        {"adapter_name", std::string(adapter_name)},
        {"session_id", std::string(session_id)},
        {"session_name", std::string(id)},
    };

    PreparedSpawn out;
    auto argv = runtime::render_command((*role)->command, values);
    if (!argv.ok()) return err(argv.error().display());
    out.argv = std::move(argv).value();
    // Callers take argv[0] as the program, so a command that renders to no words must stop here.
    if (out.argv.empty()) return err(std::string("empty session command"));

    for (const auto& [name, var] : m.env) {
        // Manifest validation already refuses an inject entry without a value; this test keeps the
        // dereference below valid for a manifest built another way.
        if (var.direction != manifest::EnvDirection::Inject || !var.value) continue;
        auto value = runtime::expand_template(*var.value, values);
        if (!value.ok()) return err(value.error().display());
        out.env.emplace(name, std::move(value).value());
    }

    // Copied as written: placeholders are not expanded here.
    if (m.message_idle_translation_binary) out.translation_binary = m.message_idle_translation_binary->path;
    return out;
}

}  // namespace harnesshost
