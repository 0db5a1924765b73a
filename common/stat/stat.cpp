// The frame clock's current time: 0 until the main loop first sets it.
#include "stat.h"

std::atomic< int64_t > CSTime::s_lServerTimeCur{ 0 };
