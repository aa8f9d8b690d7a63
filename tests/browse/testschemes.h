// Schemes of the browse tests: "volume" (its root lists the volumes, as the volume handler of a later subsystem
// will), "demo" (a browsable root) and "nobrowse" (a connection without a folder iterator).
#pragma once

#include "zelvo/registrybase.h"
#include "zelvo/url.h"

namespace browsetest
{

zelvo::RegistrationHandle RegisterVolumeHandler();
zelvo::RegistrationHandle RegisterDemoHandler();
zelvo::RegistrationHandle RegisterNoBrowseHandler();

// A Url of the scheme with an empty path.
zelvo::Url SchemeUrl(const char* scheme);

} // namespace browsetest
