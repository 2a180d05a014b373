// Harness preparation: turns a validated adapter manifest into the argument vector and the
// environment of one harness session, ready for its caller to send as a spawn request
// (`program` = argv[0], `args` = the rest, `env` = env). It starts nothing; pure and safe from
// any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "runtime/manifest.hpp"

namespace harnesshost {

struct PreparedSpawn {
    std::vector<std::string> argv;           // the rendered role command, program first; never empty
    std::map<std::string, std::string> env;  // the manifest's injected variables, by name
    std::optional<std::string> translation_binary;  // `[message-idle-translation-binary]` path
};

// Prepares the `self` role of `m` (the `resume` role when `resume` is set and the manifest has
// one) with the substitution values "id" = `id`, "adapter_name" = `adapter_name`,
// "session_id" = `session_id` and "session_name" = `id`. Every `env` entry with direction
// "inject" and a value is expanded into `env`. Errors (texts, checked in this order): a shell
// adapter; no role to bring up; a failing command template; a command without words; a failing
// injected value.
Result<PreparedSpawn, std::string> prepare_harness_spawn(std::string_view id,
                                                        std::string_view adapter_name,
                                                        std::string_view session_id,
                                                        const manifest::Manifest& m, bool resume);

}  // namespace harnesshost
