// How the collector ends once its durable queue is open. Both ways out save
// first: the stop sequence (a signal, or the end of the input) drains the
// pipeline and then saves; the fatal path (a fatal log line, from any
// thread) saves at once. Saving stops every registered publisher within one
// deadline, so that each hands its unconfirmed messages back to the queue,
// then closes the queue and the other outputs, flushes the log and ends the
// process. Whatever a publisher fails to hand back in time is still in the
// queue's custody on disk and is served again at the next start.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "common/error.h"
#include "queue/confirmation_queue.h"

namespace corvane::app {

// How long the publishers may take to stop, together.
inline constexpr std::chrono::seconds kPublisherStopLimit{10};

// A publisher's stop: returns by `deadline` with the publisher stopped and
// its unconfirmed messages handed back (SaveInFlight). It may be called on
// any thread, one of the publisher's own included (a fatal line from its
// token watcher), so it must not wait for the thread it runs on.
using PublisherStop = std::function<void(std::chrono::steady_clock::time_point deadline)>;

// Adds a publisher's stop. Every publisher that drains the queue registers
// one when it starts; saving calls them all, in registration order.
void RegisterPublisherStop(PublisherStop stop);

// Adds an output to close after the queue (the file output); it logs its
// own failures, which do not change the exit status.
void RegisterOutputClose(std::function<void()> close);

// Names the queue that saving closes after the publishers (none for output
// kind "file"); its close decides the exit status. Also installs the
// logger's fatal hook, so that from now on a fatal line saves before the
// process ends with status 1. Called once, as soon as the queue is open.
// `limit` is kPublisherStopLimit except in tests.
void InstallSave(std::shared_ptr<queue::ConfirmationQueue> queue,
                 std::chrono::milliseconds limit = kPublisherStopLimit);

// Saves and ends the process: with `status`, or with 1 when the queue could
// not be closed or the publishers did not stop in time. Runs once per
// process: a caller on another thread while a save runs waits for that save
// to end the process; a fatal line on the saving thread itself (the save
// cannot finish then) ends it at once with 1.
[[noreturn]] void SaveAndExit(int status);

}  // namespace corvane::app
