// Unit A's header: the entity that unit B uses.
#pragma once

#include "zelvo/entityreference.h"

extern constinit zelvo::EntityReference g_fixtureADeclaration; // DATATYPE "net.zelvo.datatype.fixture.a"
