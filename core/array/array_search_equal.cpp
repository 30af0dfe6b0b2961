/*
 * Compiles the kernels and the vtable-style finders for `Equal`.
 */
#include "core/array/array_search_instances.hpp"

namespace ombix {

OMBIX_INSTANTIATE_FINDERS(Equal)
OMBIX_INSTANTIATE_CONDITION(Equal)

} // namespace ombix
