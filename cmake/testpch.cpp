// Holds the precompiled GoogleTest header that the test executables reuse; it has no tests.
#include <gtest/gtest.h>
