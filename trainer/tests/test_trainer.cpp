#include <gtest/gtest.h>
TEST(Trainer, Placeholder) {}
