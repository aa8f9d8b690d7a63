// Read-copy-update for the whole kernel: net.zelvo.interface.rcu defers a callback until no thread can still
// be reading an object that was unlinked from a shared structure.
//
// AddObserver(object, callback) queues {epoch, object, callback} on the calling thread's RCU stamp; the callback
// runs with the object once every running thread has moved past the epoch current at the call. Observers of
// one thread run in the order they were added. A thread without an RCU stamp says so once ("Thread does not
// support RCU") and its observers go to one process-wide queue that the safe-stamp update runs, so that they
// are still reclaimed.
#pragma once

#include "zelvo/apibase.h"
#include "zelvo/registration.h"

namespace zelvo
{

// Receives the object handed to AddObserver.
using RCUObserverCallback = void (*)(void* object);

#define ZELVO_RCU_METHODS(METHOD) METHOD(AddObserver, 0, "", void(void*, ::zelvo::RCUObserverCallback))

// "net.zelvo.interface.rcu": bound from the start, so that it works before the object system runs.
ZELVO_STATIC_INTERFACE(RCUInterface, ZELVO_RCU_METHODS);

struct RCUImpl
{
    static void AddObserver(void* object, RCUObserverCallback callback);
};

} // namespace zelvo
