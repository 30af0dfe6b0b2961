/*
 * Compiles the kernels and the vtable-style finders for `Less`.
 */
#include "core/array/array_search_instances.hpp"

namespace ombix {

OMBIX_INSTANTIATE_FINDERS(Less)
OMBIX_INSTANTIATE_CONDITION(Less)

} // namespace ombix
