/*
 * Compiles the kernels and the vtable-style finders for `NotEqual`.
 */
#include "core/array/array_search_instances.hpp"

namespace ombix {

OMBIX_INSTANTIATE_FINDERS(NotEqual)
OMBIX_INSTANTIATE_CONDITION(NotEqual)

} // namespace ombix
