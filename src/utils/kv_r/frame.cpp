#include "utils/kv_r/frame.hpp"
