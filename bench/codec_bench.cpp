// The shared codecs under load, each figure next to its baseline in the same run:
// - base64 of 8 KiB (the size of one output chunk) encoded and decoded by our codec and by
//   the crypto library's;
// - JSON frames whose payload object holds many keys (up to a frame's full 16 MiB), read as
//   the broker reads a frame, next to the JSON library's own parse of the same text into its
//   tree-based objects (which keep no key order and find no repeated keys).
// The closing lines give the ratios.
#include <sodium.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/encoding.hpp"
#include "common/jsonrec.hpp"
#include "wire/frame.hpp"

namespace {

constexpr size_t kChunk = 8192;

std::map<std::string, double> g_rate;  // bytes per second by benchmark name

std::string random_bytes(size_t n) {
    std::mt19937_64 rng(42);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(rng());
    return out;
}

// A benchmark that processed `bytes` per iteration reports its rate.
void finish(benchmark::State& state, size_t bytes) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// ---- base64, 8 KiB ----

void BM_Base64Encode(benchmark::State& state) {
    const std::string bytes = random_bytes(kChunk);
    for (auto _ : state) {
        auto s = encoding::base64_encode(bytes);
        benchmark::DoNotOptimize(s.data());
    }
    finish(state, kChunk);
}

void BM_Base64EncodeSodium(benchmark::State& state) {
    const std::string bytes = random_bytes(kChunk);
    for (auto _ : state) {
        std::string s(sodium_base64_ENCODED_LEN(kChunk, sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64(s.data(), s.size(), reinterpret_cast<const unsigned char*>(bytes.data()), kChunk,
                          sodium_base64_VARIANT_ORIGINAL);
        benchmark::DoNotOptimize(s.data());
    }
    finish(state, kChunk);
}

void BM_Base64Decode(benchmark::State& state) {
    const std::string text = encoding::base64_encode(random_bytes(kChunk));
    for (auto _ : state) {
        auto b = encoding::base64_decode_checked(text);
        if (!b.ok() || b->size() != kChunk) return state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(b->data());
    }
    finish(state, kChunk);
}

void BM_Base64DecodeSodium(benchmark::State& state) {
    const std::string text = encoding::base64_encode(random_bytes(kChunk));
    for (auto _ : state) {
        std::string b(kChunk, '\0');
        size_t len = 0;
        if (sodium_base642bin(reinterpret_cast<unsigned char*>(b.data()), b.size(), text.data(), text.size(), nullptr,
                              &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
            len != kChunk)
            return state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(b.data());
    }
    finish(state, kChunk);
}

BENCHMARK(BM_Base64Encode);
BENCHMARK(BM_Base64EncodeSodium);
BENCHMARK(BM_Base64Decode);
BENCHMARK(BM_Base64DecodeSodium);

// ---- frames of many keys ----

// The body of a frame whose payload object has `keys` keys; with `repeats`, every fourth key
// repeats one seen earlier.
std::string many_keys_frame(size_t keys, bool repeats) {
    std::string out = R"({"protocol_version":1,"kind":"input","payload":{)";
    out.reserve(keys * 16 + 64);
    for (size_t i = 0; i < keys; ++i) {
        size_t name = (repeats && i % 4 == 3) ? i / 2 : i;
        out += fmt::format("{}\"k{}\":{}", i ? "," : "", name, i % 10);
    }
    out += "}}";
    return out;
}

void frame_of_keys(benchmark::State& state, bool repeats) {
    const size_t keys = static_cast<size_t>(state.range(0));
    const std::string body = many_keys_frame(keys, repeats);
    if (body.size() > (16u << 20)) return state.SkipWithError("frame larger than the frame limit");
    for (auto _ : state) {
        auto env = frame::Envelope::from_text(body);
        if (!env.ok()) return state.SkipWithError(env.error().c_str());
        benchmark::DoNotOptimize(env->payload.size());
    }
    state.counters["frame_MiB"] = static_cast<double>(body.size()) / (1 << 20);
    finish(state, body.size());
}

void BM_FrameOfKeys(benchmark::State& state) { frame_of_keys(state, false); }
void BM_FrameOfKeysRepeated(benchmark::State& state) { frame_of_keys(state, true); }

// Baseline: the JSON library's parse of the same text into objects kept as search trees.
void BM_FrameOfKeysLibraryTree(benchmark::State& state) {
    const std::string body = many_keys_frame(static_cast<size_t>(state.range(0)), false);
    for (auto _ : state) {
        auto j = nlohmann::json::parse(body);
        benchmark::DoNotOptimize(j["payload"].size());
    }
    state.counters["frame_MiB"] = static_cast<double>(body.size()) / (1 << 20);
    finish(state, body.size());
}

BENCHMARK(BM_FrameOfKeys)->Arg(80000)->Arg(200000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameOfKeysRepeated)->Arg(200000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameOfKeysLibraryTree)->Arg(80000)->Arg(200000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// Keeps each run's bytes per second for the closing ratio lines.
class RateReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            auto it = r.counters.find("bytes_per_second");
            if (it != r.counters.end()) g_rate[r.benchmark_name()] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

void ratio(const char* what, const std::string& ours, const std::string& base) {
    double a = g_rate.count(ours) ? g_rate[ours] : 0, b = g_rate.count(base) ? g_rate[base] : 0;
    if (a <= 0 || b <= 0) return;
    std::printf("%-34s %8.1f MB/s, baseline %8.1f MB/s, ratio %.2f\n", what, a / 1e6, b / 1e6, a / b);
}

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) return 1;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    ratio("base64 encode 8 KiB / sodium", "BM_Base64Encode", "BM_Base64EncodeSodium");
    ratio("base64 decode 8 KiB / sodium", "BM_Base64Decode", "BM_Base64DecodeSodium");
    for (const char* n : {"80000", "200000", "1000000"})
        ratio(fmt::format("frame of {} keys / library tree", n).c_str(), fmt::format("BM_FrameOfKeys/{}", n),
              fmt::format("BM_FrameOfKeysLibraryTree/{}", n));
    return 0;
}
