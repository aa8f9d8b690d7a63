// The version of the build: year, release, update and patch (2026.1.0.0).
#pragma once

#define PV3_V1 2026
#define PV3_V2 1
#define PV3_V3 0
#define PV3_V4 0
