#include "update/update.hpp"

namespace velt {

void update_kvr(App&, const KvRMessage&, Effects&) {}

}  // namespace velt
