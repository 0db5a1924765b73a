// Test helper: a profile registry of the test's own, deleted when the test ends.
#pragma once

#include <memory>

#include "zuza0/qprof.h"

struct ManagerDeleter
{
	void operator()( KestrelQProf::CQProfManager *pManager ) const { delete pManager; }
};
using ManagerPtr_t = std::unique_ptr< KestrelQProf::CQProfManager, ManagerDeleter >;
