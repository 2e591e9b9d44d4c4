#include "Nimbrel/transform/packet.hpp"
#include <gtest/gtest.h>

