#include "Nimbrel/transform/reassembler.hpp"
#include <gtest/gtest.h>

