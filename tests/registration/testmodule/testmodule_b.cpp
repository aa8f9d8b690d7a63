// Second unit of the test module: one more data type.
#include "testmodule.h"

ZELVO_DATATYPE_REGISTER(g_testModuleDataTypeB, "net.zelvo.datatype.testmodule.b", nullptr);

ZELVO_STATIC_REGISTER(g_testModule, nullptr, nullptr)
