// The file primitives and path operations in one include: descriptor layer, path operations, saves and
// the completion-port hooks.
#pragma once

#include "raro1/fileio_hooks.h"
#include "raro1/fileio_path.h"
#include "raro1/fileio_posix.h"
#include "raro1/fileio_save.h"
