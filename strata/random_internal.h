// Shared by the random-stream units: the stream the free functions and null-attached Gaussian
// streams draw from.
#pragma once

#include "strata/random.h"

IUniformRandomStream *GetInstalledUniformRandomStream();
