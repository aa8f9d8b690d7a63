// zelvo::DllRef: a loaded module (shared library or executable) of a process, as the process layer hands it out:
// its module handle (the load address: the start of the module's first mapping), its file and the id of the process
// that loaded it. A counted handle; the record is never changed after it was made.
#pragma once

#include "zelvo/apibase.h"
#include "zelvo/refcount.h"
#include "zelvo/result.h"
#include "zelvo/url.h"

namespace zelvo
{

struct DllRecord
{
    void* module = nullptr;
    Url file;
    UInt32 processId = 0;
};

void FreeDllRecord(DllRecord* record);

class DllRef : public CountedRef<DllRecord, FreeOnLastRelease<DllRecord, &FreeDllRecord>>
{
public:
    DllRef() noexcept = default;

    // A new record; OutOfMemoryError when it cannot be had.
    [[nodiscard]] static Result<DllRef> Create(void* module, const Url& file, UInt32 processId);

    // Null, the empty Url and 0 for a null reference.
    void* GetModuleHandle() const { return Get() ? Get()->module : nullptr; }
    const Url& GetUrl() const { return Get() ? Get()->file : GetEmptyUrl(); }
    UInt32 GetProcessId() const { return Get() ? Get()->processId : 0; }
};

} // namespace zelvo
