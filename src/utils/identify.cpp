#include "utils/identify.hpp"
