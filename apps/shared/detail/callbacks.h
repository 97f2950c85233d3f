// The callbacks this process registered with the service: the only ones an event may call.
#pragma once

#include <stdint.h>
#include <utility>
#include <vector>

namespace tov::client::detail {

// An event callback (client and sensor events, extended operations) or the completion callback of
// an asynchronous capture (event 50): the two are called with different arguments.
enum class CallbackKind : uint8_t { Event, Completion };

// Registrations count: each add needs its own removal. A removal returns only once no other thread
// is still calling the pair, so that its caller may free what the user data points at.
void callbackAdd(CallbackKind kind, uint64_t callback, uint64_t userData);
void callbackRemove(CallbackKind kind, uint64_t callback, uint64_t userData);
// True when the pair is registered; with `consume` one registration is used up (a one-shot capture).
bool callbackKnown(CallbackKind kind, uint64_t callback, uint64_t userData, bool consume);
// As callbackKnown, and when true the pair counts as being called on this thread until
// callbackCalled: removals of it wait until then.
bool callbackCalling(CallbackKind kind, uint64_t callback, uint64_t userData, bool consume);
void callbackCalled(CallbackKind kind, uint64_t callback, uint64_t userData);
// The callback and user data of every pair of that kind registered now, each pair once.
std::vector<std::pair<uint64_t, uint64_t>> callbacksRegistered(CallbackKind kind);
// The transport is gone: so is every registration.
void callbackForgetAll();

}  // namespace tov::client::detail
