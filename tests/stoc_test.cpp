#include "Nimbrel/transform/stoc.hpp"
#include <gtest/gtest.h>

