#pragma once
// A worker for the session's jobs off the frame (static tables, the save file read ahead, thread
// start-ups, the reconciler's tables): work a frame would otherwise wait for, handed to a thread
// that is already running. The thread is started with the session, so that no frame pays for
// starting it; it runs one job at a time, in the order handed, and lives for the whole process.
// Between jobs it sleeps until the next is handed over (which costs the frame that hands it one
// wake-up of the thread).

#include <functional>

#include "platform/os/thread.hpp"

namespace kestrune_tessary::runtime {

// Starts the worker if it is not running yet. Called where the session is built, off the frame.
void start_file_jobs();

// Runs `job` on the worker (starting it first if needed). A job that throws is reported by the
// panic hook and dropped; the worker goes on with the next one.
void run_file_job(std::function<void()> job);

// Waits until every job handed so far has run (a session that goes leaves none behind that reads
// what it set up).
void drain_file_jobs();

// What the worker has done so far (jobs run, wake-ups, wake-ups with nothing to do).
platform::os::JobThread::Counts file_job_counts();

}  // namespace kestrune_tessary::runtime
