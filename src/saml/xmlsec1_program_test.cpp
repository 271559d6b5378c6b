#include <gtest/gtest.h>

TEST(XMLSec1ProgramTest, Placeholder) { GTEST_SKIP() << "written next"; }
