#include "Nimbrel/transform/transform.hpp"
#include <gtest/gtest.h>

