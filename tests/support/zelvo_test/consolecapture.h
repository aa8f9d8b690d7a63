// Captures of the console: what System::_ConsoleOutput writes to standard output (a temporary stream stands in for
// it while the capture lives), and a scoped replacement of one slot of a static interface table.
#pragma once

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "zelvo/system.h"

namespace zelvotest
{

// While it lives, the console's standard output is a temporary file; Text() reads everything written so far.
class ConsoleCapture
{
public:
    ConsoleCapture() : _stream(std::tmpfile()) { _previous = zelvo::SetConsoleStandardOutput(_stream); }
    ~ConsoleCapture()
    {
        zelvo::SetConsoleStandardOutput(_previous);
        if (_stream)
            std::fclose(_stream);
    }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    std::string Text() const { return ReadAll(_stream); }

    // Everything in a stream from its start (the position is left at the end).
    static std::string ReadAll(std::FILE* stream)
    {
        std::string text;
        if (!stream)
            return text;
        std::fflush(stream);
        long end = std::ftell(stream);
        std::rewind(stream);
        char buffer[4096];
        size_t read = 0;
        while ((read = std::fread(buffer, 1, sizeof(buffer), stream)) > 0)
            text.append(buffer, read);
        std::fseek(stream, end, SEEK_SET);
        return text;
    }

private:
    std::FILE* _stream;
    std::FILE* _previous = nullptr;
};

// Replaces one slot of a table (System::_table.GetCustomTimer, ...) and puts the old function back at the end.
template <typename FN> class ScopedSlot
{
public:
    ScopedSlot(FN& slot, FN replacement) : _slot(slot)
    {
        _previous = std::atomic_ref<FN>(_slot).exchange(replacement, std::memory_order_acq_rel);
    }
    ~ScopedSlot() { std::atomic_ref<FN>(_slot).store(_previous, std::memory_order_release); }
    ScopedSlot(const ScopedSlot&) = delete;
    ScopedSlot& operator=(const ScopedSlot&) = delete;

    FN Previous() const { return _previous; }

private:
    FN& _slot;
    FN _previous;
};

// While it lives, every text handed to the console slot (System::_ConsoleOutput) is recorded with its flags instead
// of being written; the texts keep their line breaks.
class ConsoleLines
{
public:
    struct Line
    {
        std::string text;
        zelvo::OUTPUT flags;
    };

    ConsoleLines() : _slot(zelvo::System::_table._ConsoleOutput, &Record)
    {
        std::lock_guard<std::mutex> lock(State().mutex);
        State().lines.clear();
    }
    ConsoleLines(const ConsoleLines&) = delete;
    ConsoleLines& operator=(const ConsoleLines&) = delete;

    static std::vector<Line> Entries()
    {
        std::lock_guard<std::mutex> lock(State().mutex);
        return State().lines;
    }
    static std::vector<std::string> Lines()
    {
        std::vector<std::string> texts;
        for (Line& line : Entries())
            texts.push_back(std::move(line.text));
        return texts;
    }

private:
    struct Shared
    {
        std::mutex mutex;
        std::vector<Line> lines;
    };
    static Shared& State()
    {
        static Shared shared;
        return shared;
    }
    static void Record(const zelvo::Char* text, const zelvo::SourceLocation&, zelvo::OUTPUT flags)
    {
        std::lock_guard<std::mutex> lock(State().mutex);
        State().lines.push_back(Line{text ? text : "", flags});
    }

    ScopedSlot<decltype(zelvo::System::MTable::_ConsoleOutput)> _slot;
};

} // namespace zelvotest
