#include "runtime/threads.h"
#include <gtest/gtest.h>
TEST(Placeholder, Builds) {}
