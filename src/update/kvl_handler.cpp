#include "update/update.hpp"

namespace velt {

void update_kvl(App&, const KvLMessage&, Effects&) {}

}  // namespace velt
