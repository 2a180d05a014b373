// A one-shot operation parked on the endpoint thread (`Op`), what delivers its result
// (`Op::Sink`), and the parking of one in a queue it leaves again when cancelled.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>

namespace quic {

template <class T>
struct Op {
    struct Sink {
        virtual ~Sink() = default;
        virtual void deliver(T v) = 0;
    };
    std::unique_ptr<Sink> sink;
    std::function<void()> on_cancel;  // unhooks the op from whatever it waits in
    std::function<T()> cancelled;

    bool pending() const { return sink != nullptr; }
    void complete(T v) {
        if (!sink) return;
        auto s = std::move(sink);
        on_cancel = nullptr;
        s->deliver(std::move(v));
    }
    void cancel() {
        if (!sink) return;
        auto hook = std::move(on_cancel);
        on_cancel = nullptr;
        if (hook) hook();
        complete(cancelled());
    }
};

template <class T>
using OpPtr = std::shared_ptr<Op<T>>;

// Parks `op` in the queue `owner->*queue` until someone completes it; cancelling it takes it
// out of the queue again, so a cancelled wait leaves nothing behind.
template <class Owner, class Queue, class T>
void park(const std::shared_ptr<Owner>& owner, Queue Owner::*queue, const OpPtr<T>& op) {
    ((*owner).*queue).push_back(op);
    std::weak_ptr<Owner> wowner = owner;
    std::weak_ptr<Op<T>> wop = op;
    op->on_cancel = [wowner, wop, queue] {
        auto o = wowner.lock();
        auto p = wop.lock();
        if (!o || !p) return;
        auto& q = (*o).*queue;
        q.erase(std::remove(q.begin(), q.end(), p), q.end());
    };
}

}  // namespace quic
