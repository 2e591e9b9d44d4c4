#include "Nimbrel/transform/ctos.hpp"
#include <gtest/gtest.h>

