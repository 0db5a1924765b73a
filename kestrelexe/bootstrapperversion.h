// The process-wide bootstrapper version: 0 until the configuration file or the installed manifest sets
// it. Any thread.
#pragma once

#include <cstdint>

extern "C" int64_t GetBootstrapperVersion();
void SetBootstrapperVersion( int64_t nVersion );
