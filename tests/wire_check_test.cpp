#include "Nimbrel/transform/wire_check.hpp"
#include <gtest/gtest.h>

