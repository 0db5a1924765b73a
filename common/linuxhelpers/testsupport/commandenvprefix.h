// Test helper: what RunCommand puts before a command it runs with the system's paths
// (bAddSystemEnvPrefix), written out here so the tests do not take it from the code they check.
#pragma once

#include <string>

inline const std::string k_strCommandEnvPrefix =
	"LD_LIBRARY_PATH=\"${SYSTEM_LD_LIBRARY_PATH-${LD_LIBRARY_PATH}}\" PATH=\"${SYSTEM_PATH-${PATH}}\" ";
