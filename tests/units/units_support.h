// What the unit tests share: the registered base dimensions and units by name, and texts of ids and strings.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "zelvo/units.h"
#include "zelvo_test/objectsystemenvironment.h"
#include "zelvo_test/stringtext.h"

namespace unitstest
{

inline zelvo::Dimension DimensionOf(const char* name)
{
    zelvo::Id id{};
    const std::string full = std::string("net.zelvo.dimension.") + name;
    EXPECT_TRUE(zelvo::Id::Init(id, full.c_str(), true));
    zelvo::Dimension dimension = zelvo::FindDimension(id);
    zelvo::Id::ReleaseText(id);
    EXPECT_TRUE(dimension) << full;
    return dimension;
}

inline zelvo::Unit UnitOf(const char* name)
{
    zelvo::Id id{};
    const std::string full = std::string("net.zelvo.unit.") + name;
    EXPECT_TRUE(zelvo::Id::Init(id, full.c_str(), true));
    zelvo::Unit unit = zelvo::FindUnit(id);
    zelvo::Id::ReleaseText(id);
    EXPECT_TRUE(unit) << full;
    return unit;
}

inline std::string Text(const zelvo::Id& id)
{
    return std::string(id.GetText(), size_t(id.GetLength()));
}

// The value of a result that must have succeeded.
template <typename T> T Value(zelvo::Result<T> result)
{
    EXPECT_TRUE(result) << (result ? "" : zelvo::GetErrorMessage(result.GetError()));
    return result ? std::move(result).GetValue() : T();
}

} // namespace unitstest
