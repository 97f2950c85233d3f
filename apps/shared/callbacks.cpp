// The callbacks this process registered: the service echoes a callback address and user data in
// every event header, and the events handler calls only a pair that is listed here.

#include "apps/shared/detail/callbacks.h"
#include "apps/shared/detail/teardown.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <pthread.h>
#include <tuple>
#include <vector>

namespace tov::client::detail {
namespace {

using Key = std::tuple<CallbackKind, uint64_t, uint64_t>;

struct Call {
    Key key;
    pthread_t thread;
};

// Never destroyed: an event thread the process does not join may still end its call while the
// process exits, and must not meet a lock or a condition already torn down.
std::mutex& gLock = *new std::mutex;
std::condition_variable& gCallEnded = *new std::condition_variable;
std::map<Key, uint32_t>& registered() {
    static auto* table = new std::map<Key, uint32_t>;
    return *table;
}
std::vector<Call>& calls() {
    static auto* running = new std::vector<Call>;
    return *running;
}

// A callback that removes itself while it runs would wait for itself: only other threads count.
bool calledElsewhere(const Key& key) {
    for (const Call& call : calls()) {
        if (call.key == key && !pthread_equal(call.thread, pthread_self())) return true;
    }
    return false;
}

bool takeKnown(const Key& key, bool consume) {
    auto found = registered().find(key);
    if (found == registered().end()) return false;
    if (consume && --found->second == 0) registered().erase(found);
    return true;
}

}  // namespace

// A forked child's calls on its parent's transport fail at once, and register and remove nothing: its
// copy of the list may be locked by a thread it does not have, or name calls its parent's threads were
// making, which its removal waited for for ever.
void callbackAdd(CallbackKind kind, uint64_t callback, uint64_t userData) {
    if (callback == 0 || transportInherited()) return;
    std::lock_guard<std::mutex> hold(gLock);
    registered()[Key{kind, callback, userData}] += 1;
}

void callbackRemove(CallbackKind kind, uint64_t callback, uint64_t userData) {
    if (transportInherited()) return;
    const Key key{kind, callback, userData};
    std::unique_lock<std::mutex> hold(gLock);
    takeKnown(key, true);
    gCallEnded.wait(hold, [&] { return !calledElsewhere(key); });
}

bool callbackKnown(CallbackKind kind, uint64_t callback, uint64_t userData, bool consume) {
    std::lock_guard<std::mutex> hold(gLock);
    return takeKnown(Key{kind, callback, userData}, consume);
}

bool callbackCalling(CallbackKind kind, uint64_t callback, uint64_t userData, bool consume) {
    const Key key{kind, callback, userData};
    std::lock_guard<std::mutex> hold(gLock);
    if (!takeKnown(key, consume)) return false;
    try {
        calls().push_back(Call{key, pthread_self()});
    } catch (...) {
        return false;  // no memory to note the call: the event is lost, as one that cannot be queued
    }
    return true;
}

void callbackCalled(CallbackKind kind, uint64_t callback, uint64_t userData) {
    const Key key{kind, callback, userData};
    {
        std::lock_guard<std::mutex> hold(gLock);
        for (auto at = calls().begin(); at != calls().end(); ++at) {
            if (at->key == key && pthread_equal(at->thread, pthread_self())) {
                calls().erase(at);
                break;
            }
        }
    }
    gCallEnded.notify_all();
}

std::vector<std::pair<uint64_t, uint64_t>> callbacksRegistered(CallbackKind kind) {
    std::vector<std::pair<uint64_t, uint64_t>> pairs;
    std::lock_guard<std::mutex> hold(gLock);
    try {
        for (const auto& [key, count] : registered()) {
            if (std::get<0>(key) == kind && count != 0) pairs.emplace_back(std::get<1>(key), std::get<2>(key));
        }
    } catch (...) {
        // No memory for the list: the pairs found so far are all the caller gets.
    }
    return pairs;
}

void callbackForgetAll() {
    std::lock_guard<std::mutex> hold(gLock);
    registered().clear();
}

}  // namespace tov::client::detail
