// Info records are written outside the broker's locks: while another process holds a
// session's record lock, every brain is still served, and the record gets the newest values
// once the lock is free.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "support/broker_brain.hpp"

namespace {

using namespace brokertest;

// An exclusive lock on a record's lock file, held as an outside process would hold it (its
// own open file description), until released or destroyed.
class HeldLock {
public:
    explicit HeldLock(const std::filesystem::path& file) {
        fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) ADD_FAILURE() << "could not lock " << file;
    }
    ~HeldLock() { release(); }
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

std::optional<Envelope> answer_to(Brain& b, std::string_view kind, const char* what) {
    auto e = b.wait_for([&](const Envelope& e) { return e.kind == kind || e.kind == "error"; }, 10000ms);
    if (!e) ADD_FAILURE() << what << " was not answered while the info record's lock is held elsewhere";
    else EXPECT_EQ(e->kind, kind) << e->payload.dump();
    return e;
}

TEST(BrokerPublish, AHeldRecordLockStallsNoBrain) {
    Running r;
    auto dir = make_info("ep-held");
    HeldLock held(dir / ".info.lock");

    // Each of these publishes into the held record: a spawn (its controller), a viewer's
    // attachment, and its connection's clean-up (which runs under the session table lock).
    Brain owner(r.name);
    owner.send_rec(sh("exec cat", "ep-held"));
    auto spawned = answer_to(owner, "spawned", "a spawn");
    ASSERT_TRUE(spawned);
    const uint64_t id = spawned->payload["session_id"].get<uint64_t>();
    {
        Brain viewer(r.name);
        viewer.send_rec(msg::SubscribeReq{id, 0, attach::AttachIntent::Viewer, std::nullopt});
        ASSERT_TRUE(answer_to(viewer, "subscribed", "a viewer's subscription"));
    }
    Brain other(r.name);
    other.send_rec(msg::SubscribeReq{id, 0, attach::AttachIntent::Viewer, std::nullopt});
    ASSERT_TRUE(answer_to(other, "subscribed", "a subscription after a viewer left"));
    other.send("sessions");
    auto list = answer_to(other, "sessions-reply", "\"sessions\"");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->payload["sessions"].size(), 1u);
    other.send_rec(sh("exec cat"));
    auto second = answer_to(other, "spawned", "a spawn of another session");
    ASSERT_TRUE(second);

    // Once the lock is free the record catches up with what happened since.
    held.release();
    owner.send_rec(msg::SubscribeReq{id, 0, attach::AttachIntent::Control, std::string("after")});
    ASSERT_TRUE(owner.wait_kind("subscribed"));
    EXPECT_TRUE(eventually([&] {
        auto rec = info::read_info(dir);
        return rec && rec->driven_by == "after" && rec->viewer_count == 1u;
    }, 30000ms)) << "the record did not get the newest controller and viewer count";
    owner.send_rec(msg::KillReq{id});
    owner.send_rec(msg::KillReq{second->payload["session_id"].get<uint64_t>()});
}

// A session folder that someone else could change is never written in. The refusal is a
// failed update like any other: dropped, while the session is served as ever; once the
// folder is the user's alone again, the next change lands.
TEST(BrokerPublish, AnUnsafeSessionFolderIsNotWrittenAndTheSessionRunsOn) {
    Running r;
    const auto dir = make_info("ep-unsafe");
    auto record_text = [&] {
        std::ifstream in(dir / "info.json", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    const std::string before = record_text();
    ASSERT_EQ(::chmod(dir.c_str(), 0770), 0);

    Brain owner(r.name);
    const uint64_t id = owner.spawn(sh("stty -echo; echo READY; exec cat", "ep-unsafe"));
    ASSERT_NE(id, 0u);
    owner.read_output_until(id, "READY");
    {
        Brain viewer(r.name);
        viewer.send_rec(msg::SubscribeReq{id, 0, attach::AttachIntent::Viewer, std::nullopt});
        ASSERT_TRUE(answer_to(viewer, "subscribed", "a viewer's subscription"));
    }
    owner.send_rec(msg::SubscribeReq{id, 0, attach::AttachIntent::Control, std::string("first")});
    ASSERT_TRUE(answer_to(owner, "subscribed", "a controller's subscription"));
    owner.input(id, "still served\n");
    EXPECT_NE(owner.read_output_until(id, "still served").find("still served"), std::string::npos);
    EXPECT_EQ(r.broker->session_count(), 1u) << "the session must outlive a refused update";
    EXPECT_EQ(record_text(), before) << "an info record in a folder group members can write in was written";
    EXPECT_FALSE(std::filesystem::exists(dir / "info.json.tmp"));

    ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
    owner.send_rec(msg::SubscribeReq{id, 0, attach::AttachIntent::Take, std::string("after")});
    ASSERT_TRUE(answer_to(owner, "subscribed", "a take-over"));
    EXPECT_TRUE(eventually([&] {
        auto rec = info::read_info(dir);
        return rec && rec->driven_by == "after";
    }, 30000ms)) << "the record did not get the newest controller once its folder was safe";
    owner.send_rec(msg::KillReq{id});
}

}  // namespace
