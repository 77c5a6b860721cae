#include "sim/device.hpp"
