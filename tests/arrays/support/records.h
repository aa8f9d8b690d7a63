// Records for container tests: {Id, handle} (copied member by member, first member first; destructed last
// member first) and {Int32 key, handle} sorted by key.
#pragma once

#include "counted_handle.h"

namespace arraytest
{

struct IdHandleRecord
{
    static constexpr Bool ZERO_IS_DEFAULT = true;

    zelvo::Id id{};
    CountedHandle handle;

    IdHandleRecord() = default;
    // Since h is taken by value and then moved, a temporary from CountedHandle::Make ends up here
    // with made at 1 and adds at 0, while a named handle passed in adds one reference.
    IdHandleRecord(const zelvo::Id& i, CountedHandle h) : handle(std::move(h))
    {
        (void)zelvo::ElementOps<zelvo::Id>::CopyConstruct(&id, &i, 1);
    }
    IdHandleRecord(const IdHandleRecord& other) : handle(other.handle)
    {
        (void)zelvo::ElementOps<zelvo::Id>::CopyConstruct(&id, &other.id, 1);
    }
    IdHandleRecord(IdHandleRecord&& other) noexcept : id(other.id), handle(std::move(other.handle))
    {
        // Resetting the source after the plain copy keeps its destructor from passing the same id
        // to Destruct a second time.
        other.id = zelvo::Id{};
    }
    IdHandleRecord& operator=(const IdHandleRecord& other)
    {
        (void)zelvo::ElementOps<zelvo::Id>::Assign(id, other.id);
        handle = other.handle;
        return *this;
    }
    IdHandleRecord& operator=(IdHandleRecord&& other) noexcept
    {
        zelvo::ElementOps<zelvo::Id>::MoveAssign(id, other.id);
        handle = std::move(other.handle);
        return *this;
    }
    ~IdHandleRecord()
    {
        // Member destructors run only after this body, so the handle is emptied here to be
        // released before the id; its own destructor then finds null and counts nothing.
        handle = CountedHandle();
        zelvo::ElementOps<zelvo::Id>::Destruct(&id, 1);
    }
};

inline Bool AppendElementText(zelvo::CharArray& text, const IdHandleRecord& record,
                              const zelvo::FormatStatement* format)
{
    return zelvo::AppendRecordText(text, record.id, record.handle, format);
}

// The implicit copy adds one reference; the implicit move nulls the source handle but leaves its
// key unchanged.
struct KeyHandleRecord
{
    static constexpr Bool ZERO_IS_DEFAULT = true;

    zelvo::Int32 key = 0;
    CountedHandle handle;

    zelvo::Int32 GetSortKey() const { return key; }
};

static_assert(sizeof(KeyHandleRecord) == 16, "a keyed record is 16 bytes");

} // namespace arraytest
