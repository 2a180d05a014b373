#include <gtest/gtest.h>

#include "store/info.hpp"
#include "store_support.hpp"

namespace {

using namespace std::chrono_literals;
using storetest::ScratchDir;
using storetest::slurp;
using storetest::spit;

constexpr const char* kBase = R"({"id":"i","started":"s","pid":7,"session_id":"x","state":"run")";

std::string rec(const std::string& tail) { return std::string(kBase) + tail + "}"; }

TEST(InfoRecord, ReadsOnlyWellFormedRecords) {
    struct Row {
        const char* what;
        std::string text;
        bool readable;
    };
    const Row rows[] = {
        {"minimal", rec(""), true},
        {"white space around and inside", " \n{ \"id\" : \"i\", \"started\":\"s\",\"pid\":\"7\",\"session_id\":\"x\",\"state\":\"r\"}\n", true},
        {"largest numeric pid", R"({"id":"i","started":"s","pid":4294967295,"session_id":"x","state":"r"})", true},
        {"pid above 32 bits", R"({"id":"i","started":"s","pid":4294967296,"session_id":"x","state":"r"})", false},
        {"negative pid", R"({"id":"i","started":"s","pid":-1,"session_id":"x","state":"r"})", false},
        {"fractional pid", R"({"id":"i","started":"s","pid":7.0,"session_id":"x","state":"r"})", false},
        {"exponent pid", R"({"id":"i","started":"s","pid":7e0,"session_id":"x","state":"r"})", false},
        {"boolean pid", R"({"id":"i","started":"s","pid":true,"session_id":"x","state":"r"})", false},
        {"null pid", R"({"id":"i","started":"s","pid":null,"session_id":"x","state":"r"})", false},
        {"missing state", R"({"id":"i","started":"s","pid":7,"session_id":"x"})", false},
        {"id twice", rec(R"(,"id":"j")"), false},
        {"byte-order mark", "\xEF\xBB\xBF" + rec(""), false},
        {"second value after the record", rec("") + " {}", false},
        {"not UTF-8", rec(R"(,"cwd":")" "\xff\"" ), false},
        {"wrong type", rec(R"(,"controllable":"yes")"), false},
        {"viewer count above 32 bits", rec(R"(,"viewer_count":4294967296)"), false},
        {"unknown keys, also inside psyche_host_error",
         rec(R"(,"zz":[1],"psyche_host_error":{"reason":"r","ts":"t","attempts":2,"q":0})"), true},
        {"psyche_host_error missing attempts", rec(R"(,"psyche_host_error":{"reason":"r","ts":"t"})"), false},
        {"array of the first nine values", R"(["i","s",7,"x","r",null,null,null,null])", true},
        {"array cut after a later value", R"(["i","s","7","x","r",1,"/",null,5,"me",3])", true},
        {"array of eight values", R"(["i","s",7,"x","r",null,null,null])", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto r = info::parse_info(row.text);
        EXPECT_EQ(r.ok(), row.readable) << (r.ok() ? "" : r.error());
    }
    auto text_pid = info::parse_info(rec("").replace(rec("").find("7"), 1, "\"1234\""));
    ASSERT_TRUE(text_pid.ok());
    EXPECT_EQ(text_pid->pid, info::PidValue::Text("1234"));
    EXPECT_NE(info::info_to_text(*text_pid).find(R"("pid":"1234")"), std::string::npos);
    EXPECT_EQ(info::parse_info(R"(["i","s",7,"x","r",1,"/",null,5,"me",3])")->viewer_count, 3u);
}

// Each update rewrites the whole record compactly, in field order, without unknown or null
// keys, and keeps what others wrote (a zero count, a false flag) until this system changes it.
TEST(InfoRecord, UpdatesRewriteTheRecordInFieldOrder) {
    const std::string original = R"({"state":"run","zz":1,"session_id":"x","cwd":null,"viewer_count":0,)"
                                 R"("controllable":false,"input_backpressure":false,"pid":"0042","started":"s","id":"i"})";
    struct Row {
        const char* what;
        std::function<Status<info::IoError>(const info::Path&)> op;
        std::string expected;
    };
    const std::string head = R"({"id":"i","started":"s","pid":"0042","session_id":"x","state":"run")";
    const Row rows[] = {
        {"viewer count 3", [](auto& d) { return info::set_viewer_count(d, 3); },
         head + R"(,"viewer_count":3,"controllable":false,"input_backpressure":false})"},
        {"viewer count 0 clears it", [](auto& d) { return info::set_viewer_count(d, 0); },
         head + R"(,"controllable":false,"input_backpressure":false})"},
        {"driven by", [](auto& d) { return info::set_driven_by(d, "brain-1"); },
         head + R"(,"driven_by":"brain-1","viewer_count":0,"controllable":false,"input_backpressure":false})"},
        {"driven by none", [](auto& d) { return info::set_driven_by(d, std::nullopt); },
         head + R"(,"viewer_count":0,"controllable":false,"input_backpressure":false})"},
        {"back-pressure on", [](auto& d) { return info::set_input_backpressure(d, true); },
         head + R"(,"viewer_count":0,"controllable":false,"input_backpressure":true})"},
        {"back-pressure off clears even a stored false", [](auto& d) { return info::set_input_backpressure(d, false); },
         head + R"(,"viewer_count":0,"controllable":false})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ScratchDir dir;
        spit(dir.path() / "info.json", original);
        auto r = row.op(dir.path());
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        EXPECT_EQ(slurp(dir.path() / "info.json"), row.expected);
        EXPECT_TRUE(std::filesystem::exists(dir.path() / ".info.lock"));
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "info.json.tmp"));
    }
}

TEST(InfoRecord, UpdateFailuresWriteNothing) {
    ScratchDir dir;
    auto no_folder = info::set_viewer_count(dir.path() / "absent", 1);
    ASSERT_FALSE(no_folder.ok());
    EXPECT_EQ(no_folder.error().kind, ioerr::Kind::NotFound);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "absent"));

    auto no_record = info::set_viewer_count(dir.path(), 1);
    ASSERT_FALSE(no_record.ok());
    EXPECT_EQ(no_record.error().kind, ioerr::Kind::NotFound);
    EXPECT_EQ(no_record.error().to_string(), "info.json absent or unreadable");
    EXPECT_TRUE(std::filesystem::exists(dir.path() / ".info.lock"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "info.json"));

    const std::string bad = R"({"id":"i","started":"s","pid":4294967296,"session_id":"x","state":"r"})";
    spit(dir.path() / "info.json", bad);
    EXPECT_FALSE(info::set_driven_by(dir.path(), "b").ok());
    EXPECT_EQ(slurp(dir.path() / "info.json"), bad);
    EXPECT_EQ(info::read_info(dir.path()), std::nullopt);
}

// Without the lock the read-change-writes of two threads would overwrite each other and
// lose increments.
TEST(InfoRecord, UpdatesOfTwoThreadsSerialiseOnTheLock) {
    ScratchDir dir;
    info::InfoJson r;
    r.id = "i";
    r.started = "s";
    r.pid = info::PidValue::Number(1);
    r.session_id = "x";
    r.state = "run";
    ASSERT_TRUE(info::write_info(dir.path(), r).ok());
    constexpr int kThreads = 2, kEach = 60;
    std::atomic<int> failures{0};
    storetest::run_workers(
        kThreads,
        [&](int t) {
            for (int i = 0; i < kEach; ++i) {
                auto res = info::update_info(dir.path(), [&](info::InfoJson& rec) {
                    rec.viewer_count = rec.viewer_count.value_or(0) + 1;
                    if (t == 0) rec.driven_by = "t0";
                    else rec.input_backpressure = true;
                });
                if (!res.ok()) ++failures;
            }
        },
        60s);
    EXPECT_EQ(failures.load(), 0);
    auto after = info::read_info(dir.path());
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->viewer_count, static_cast<uint32_t>(kThreads * kEach));
    EXPECT_EQ(after->driven_by, "t0");
    EXPECT_EQ(after->input_backpressure, true);
}

}  // namespace
