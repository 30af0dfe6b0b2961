/*
 * Compiles the kernels and the vtable-style finders for `Greater`.
 */
#include "core/array/array_search_instances.hpp"

namespace ombix {

OMBIX_INSTANTIATE_FINDERS(Greater)
OMBIX_INSTANTIATE_CONDITION(Greater)

} // namespace ombix
