// The object system running for a whole test executable: including this header registers, once per executable,
// a test environment that starts the object system before the first test and shuts it down after the last.
#pragma once

#include <gtest/gtest.h>

#include "zelvo/objectsystem.h"

namespace zelvotest
{

class ObjectSystemEnvironment : public ::testing::Environment
{
public:
    void SetUp() override { ASSERT_TRUE(zelvo::StartObjectSystem()); }
    void TearDown() override { zelvo::ShutdownObjectSystem(); }
};

// Inline, so that every unit of an executable that includes the header shares one registration.
[[maybe_unused]] inline ::testing::Environment* const g_objectSystemEnvironment =
    ::testing::AddGlobalTestEnvironment(new ObjectSystemEnvironment);

} // namespace zelvotest
