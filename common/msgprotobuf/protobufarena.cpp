#include "common/msgprotobuf/protobufarena.h"
