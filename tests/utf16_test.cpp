#include "Nimbrel/transform/utf16.hpp"
#include <gtest/gtest.h>

