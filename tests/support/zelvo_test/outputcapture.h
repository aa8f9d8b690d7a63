// A capture of the diagnostic lines: while it lives, the core's output sink is replaced by one that stores every
// composed line with its flags; the previous sink comes back when it dies. The store is shared and outlives the
// capture, so lines can be read after the capture's scope; a new capture starts with an empty store.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "zelvo/corehooks.h"

namespace zelvotest
{

class OutputCapture
{
public:
    // Whether the lines handed out keep the line break that ends every written line.
    enum class LINE_BREAKS
    {
        STRIP,
        KEEP
    };

    struct Line
    {
        std::string text;
        zelvo::OUTPUT flags;
    };

    explicit OutputCapture(LINE_BREAKS lineBreaks = LINE_BREAKS::STRIP)
    {
        {
            std::lock_guard<std::mutex> lock(State().mutex);
            State().lines.clear();
            State().lastFlags = zelvo::OUTPUT::NONE;
        }
        State().keepLineBreaks.store(lineBreaks == LINE_BREAKS::KEEP, std::memory_order_release);
        _previous = zelvo::g_coreHooks.write.exchange(&Write, std::memory_order_acq_rel);
    }
    ~OutputCapture() { zelvo::g_coreHooks.write.store(_previous, std::memory_order_release); }
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    // The lines written so far, in order.
    static std::vector<std::string> Lines()
    {
        std::vector<std::string> texts;
        for (Line& line : Entries())
            texts.push_back(std::move(line.text));
        return texts;
    }
    // The lines with the flags they were written with.
    static std::vector<Line> Entries()
    {
        std::vector<Line> lines;
        {
            std::lock_guard<std::mutex> lock(State().mutex);
            lines = State().lines;
        }
        return Shaped(std::move(lines));
    }
    // The lines written so far; the store is empty afterwards.
    static std::vector<std::string> Take()
    {
        std::vector<Line> taken;
        {
            std::lock_guard<std::mutex> lock(State().mutex);
            taken.swap(State().lines);
        }
        std::vector<std::string> texts;
        for (Line& line : Shaped(std::move(taken)))
            texts.push_back(std::move(line.text));
        return texts;
    }
    // The lines that contain text.
    static std::vector<std::string> LinesWith(const std::string& text)
    {
        std::vector<std::string> found;
        for (std::string& line : Lines())
        {
            if (line.find(text) != std::string::npos)
                found.push_back(std::move(line));
        }
        return found;
    }
    // How many lines start with prefix.
    static zelvo::Int Count(const std::string& prefix)
    {
        zelvo::Int count = 0;
        for (const std::string& line : Lines())
            count += line.rfind(prefix, 0) == 0 ? 1 : 0;
        return count;
    }
    // Everything written, exactly as written (line breaks included).
    static std::string Text()
    {
        std::lock_guard<std::mutex> lock(State().mutex);
        std::string text;
        for (const Line& line : State().lines)
            text += line.text;
        return text;
    }
    // The flags of the last line written (NONE when nothing was).
    static zelvo::OUTPUT LastFlags()
    {
        std::lock_guard<std::mutex> lock(State().mutex);
        return State().lastFlags;
    }
    static void Clear()
    {
        std::lock_guard<std::mutex> lock(State().mutex);
        State().lines.clear();
    }

private:
    struct Shared
    {
        std::mutex mutex;
        std::vector<Line> lines;
        zelvo::OUTPUT lastFlags = zelvo::OUTPUT::NONE;
        std::atomic<bool> keepLineBreaks{false};
    };
    // A function-local static, so that a capture made during static initialization finds it constructed.
    static Shared& State()
    {
        static Shared shared;
        return shared;
    }

    static std::vector<Line> Shaped(std::vector<Line> lines)
    {
        if (State().keepLineBreaks.load(std::memory_order_acquire))
            return lines;
        for (Line& line : lines)
        {
            while (!line.text.empty() && (line.text.back() == '\n' || line.text.back() == '\r'))
                line.text.pop_back();
        }
        return lines;
    }

    static void Write(const zelvo::Char* line, zelvo::Int length, const zelvo::Char*, zelvo::Int, zelvo::OUTPUT flags)
    {
        Line entry{std::string(line, size_t(length)), flags};
        std::lock_guard<std::mutex> lock(State().mutex);
        State().lines.push_back(std::move(entry));
        State().lastFlags = flags;
    }

    zelvo::CoreHooks::WriteFn _previous = nullptr;
};

} // namespace zelvotest
