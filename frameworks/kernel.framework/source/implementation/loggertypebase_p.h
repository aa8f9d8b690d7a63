// What the two file logger types share: the pending texts under a reader-writer spin lock, the batch points,
// the stream, and the flushes run at once or as jobs on the type's own queue of one thread.
#pragma once

#include <atomic>
#include <mutex>

#include "zelvo/iostream.h"
#include "zelvo/jobqueue.h"
#include "zelvo/logger.h"
#include "zelvo/spinlock.h"

namespace zelvo
{

// Prints text followed by the url's path as a diagnostic line.
void PrintLoggerStreamLine(const char* text, const Url& url);

// The stream to the log file: opened from a Url, released again when it is closed.
class LoggerFileStream
{
public:
    Bool IsOpen() const { return bool(_stream); }
    // Opens url for writing (an open stream is closed first).
    [[nodiscard]] Result<void> Open(const Url& url, OPENSTREAMFLAGS flags);
    [[nodiscard]] Result<void> Write(const void* bytes, Int count) const { return _stream.Write(bytes, count); }
    [[nodiscard]] Result<void> Flush() const { return _stream.Flush(); }
    // Closes and releases the stream; nothing to do when none is open.
    [[nodiscard]] Result<void> Close();

private:
    OutputStreamRef _stream;
};

class LoggerTypeBuffer
{
public:
    // The type's own flush, called with the flush lock held; context is the type's data.
    using FlushFunction = Result<void> (*)(void* context, Bool close);
    // Prints the type's "... closes stream to @" diagnostic.
    using ClosingFunction = void (*)(const void* context);

    LoggerTypeBuffer(void* context, FlushFunction flush, ClosingFunction closing)
        : _context(context), _flush(flush), _closing(closing)
    {
    }
    LoggerTypeBuffer(const LoggerTypeBuffer&) = delete;
    LoggerTypeBuffer& operator=(const LoggerTypeBuffer&) = delete;
    // The final flush (through the queue, waited for), then the kept stream closed.
    ~LoggerTypeBuffer();

    // Reads alwaysflush, reusestream and enqueuewrite and, with enqueuewrite, makes a queue of one thread under
    // name; a failure changes nothing. On success the stream is closed, the previous queue's flushes are waited
    // for and the settings and the queue replace the old ones; then update runs under the flush lock.
    template <typename UPDATE> Result<void> Init(const LoggerTypeRef& type, const char* name, UPDATE update)
    {
        Result<JobQueueRef> queue = ReadSettings(type, name);
        if (!queue)
            return queue.GetError();
        std::lock_guard<std::mutex> guard(_flushLock);
        Replace(std::move(queue.GetValue()));
        update();
        return OK;
    }

    // Runs read under the flush lock and answers its result: for the type's data that its flush changes (a
    // rotation moves the file index while another thread asks for the current file).
    template <typename READ> auto ReadUnderFlushLock(READ read)
    {
        std::lock_guard<std::mutex> guard(_flushLock);
        return read();
    }

    // Appends text to the pending list and flushes when a batch point is reached (always with alwaysflush).
    [[nodiscard]] Result<void> Write(const String& text);
    // Flushes what is pending, then the open stream; success when nothing is left.
    [[nodiscard]] Result<void> Flush();

    // For the type's flush: takes the pending texts out.
    BaseArray<String> Take();
    // For the type's flush after a failed write: the texts from first on go back before those written since.
    void ReturnToFront(BaseArray<String>& taken, Int first);
    // For the type's flush: the closing diagnostic and the close of the stream.
    [[nodiscard]] Result<void> CloseStream();

    LoggerFileStream stream;

private:
    Result<JobQueueRef> ReadSettings(const LoggerTypeRef& type, const char* name);
    void Replace(JobQueueRef queue);
    Result<void> FlushNow(Bool close);
    Result<void> EnqueueFlush(Bool close);
    Result<void> FlushSomehow(Bool close);
    void WaitForLastJob();
    static void RunFlushJob(void* context, void*);

    void* _context;
    FlushFunction _flush;
    ClosingFunction _closing;
    RWSpinlock _lock;
    BaseArray<String> _pending;
    std::atomic<Int> _pendingCharacters{0};
    std::atomic<Int> _pendingLineBreaks{0};
    Bool _alwaysFlush = true;
    Bool _reuseStream = false;
    Bool _enqueueWrite = true;
    JobQueueRef _queue;
    // Flushes on the writing threads (enqueuewrite off) share the stream: one at a time.
    std::mutex _flushLock;
    // The last flush job handed to the queue (one reference): the destruction waits for it, and with it for the
    // queue, whose one thread runs the flushes in order.
    void* _lastJob = nullptr;
};

} // namespace zelvo
