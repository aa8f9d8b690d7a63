// The object system running for one scope of a test.
#pragma once

#include "zelvo/objectsystem.h"

namespace zelvotest
{

// Starts the object system and stops it again when it goes.
class Started
{
public:
    Started() : _started(zelvo::StartObjectSystem()) {}
    ~Started() { zelvo::ShutdownObjectSystem(); }
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;
    bool Ok() const { return _started; }

private:
    bool _started;
};

} // namespace zelvotest
